// SPDX-License-Identifier: BSD-2-Clause
// The one place the program reads its keys: from the key options (their
// values taken out of argv, key_sources.h), key files, the environment, the
// user's key file, or a prompt, in that order, each checked to be well
// formed.
#pragma once

#include "keys.h"
#include "options.h"

namespace zeph::host {

// What a command says when it was given no key.
extern const char kKeyNeeded[];

// The key: from exactly one key option, else from the environment
// (ZEPH_KEK, ZEPH_WRAPPED_KEY, then the files ZEPH_KEK_FILE and
// ZEPH_WRAPPED_KEY_FILE name), else, where `userFile`, the keys of the
// user's own key file (each tried on each file), else, where `prompt`, a
// KEK typed at the terminal: then `ask` is set, and AskForKey asks once the
// rest of the command line has been checked; none at all only where
// `optional` (else `needed` is the message). Checked to be well formed.
KeyArg TakeKey(const ParsedArgs& args, bool optional, bool prompt, bool userFile = false, bool* ask = nullptr,
               const char* needed = kKeyNeeded);

// The KEK TakeKey left to the terminal, asked for on it (twice, where it
// makes new files): a terminal it is, whatever standard input and error
// are; none at all is a key not given.
void AskForKey(KeyArg& key, bool twice, const char* needed = kKeyNeeded);

// The new key of rekey: exactly one of its four options.
KeyArg TakeNewKey(const ParsedArgs& args);

}  // namespace zeph::host
