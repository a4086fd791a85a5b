// SPDX-License-Identifier: BSD-2-Clause
// The one place the program reads its keys: from the key options (their
// values taken out of argv, key_sources.h), key files, the environment, the
// user's key file, or a prompt, in that order, each checked to be well
// formed.
#pragma once

#include "keys.h"
#include "options.h"

namespace zeph::host {

// The key: from exactly one key option, else from the environment
// (ZEPH_KEK, ZEPH_WRAPPED_KEY, then the files ZEPH_KEK_FILE and
// ZEPH_WRAPPED_KEY_FILE name), else, where `userFile`, the keys of the
// user's own key file (each tried on each file), else, where `prompt` and
// standard input is a terminal not read for anything else, typed at a
// prompt without echo; none at all only where `optional`.
KeyArg TakeKey(const ParsedArgs& args, bool optional, bool prompt, bool userFile = false);

// The new key of rekey: exactly one of its four options.
KeyArg TakeNewKey(const ParsedArgs& args);

}  // namespace zeph::host
