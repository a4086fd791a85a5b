// SPDX-License-Identifier: BSD-2-Clause
// Each command as its options make it: the options read into the work of
// jobs/ (batch.h: Work, RunAll; rekey.h; commands.h).
#pragma once

#include "options.h"

namespace zeph::host {

int RunEncode(const ParsedArgs& args);
int RunDecode(const ParsedArgs& args);
int RunInfo(const ParsedArgs& args);
int RunWrapKey(const ParsedArgs& args);
int RunRekey(const ParsedArgs& args);
int RunNewKek(const ParsedArgs& args);

}  // namespace zeph::host
