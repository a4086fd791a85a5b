// SPDX-License-Identifier: BSD-2-Clause
// Running a job again (--skip-existing): an output that is already there
// and complete is left as it is and reported as skipped. Outputs appear
// whole or not at all (file_io.h), so an output that exists was finished.
#pragma once

#include <string>

#include "batch.h"
#include "commands.h"

namespace zeph::host {

// Whether `job`'s output is already done, deciding its Status when it is
// there: skipped (encode: a Zeph file whose KeyBlock opens with `key` and
// whose size is the input's and the 26-byte header; decode: a file whose
// size is the input's less that header), or
// failed for any other file under the name unless `force` (then false: the
// job is done again and replaces it). False when there is no output yet.
bool ExistingOutput(const Job& job, Naming naming, const KeyArg& key, bool force, Status& st);

}  // namespace zeph::host
