// SPDX-License-Identifier: BSD-2-Clause
// The keys a player's element tries on a file, from the native layer's key
// sources: its properties (kek-file, wrapped-key-file), then, for a local
// file only, the program's key variables (ZEPH_KEK, ZEPH_WRAPPED_KEY,
// ZEPH_KEK_FILE, ZEPH_WRAPPED_KEY_FILE, read without taking them out of
// the player's environment) and the user's own key file. Each is tried in
// turn; the KeyBlock check tells which one opens.
#pragma once

#include <string>
#include <vector>

#include "cipher/twofish.h"
#include "file_header.h"

namespace zeph::gst {

struct KeySettings {
    std::string kekFile, wrappedKeyFile;  // the properties: names, never keys
    bool local = false;                   // upstream is a local file
};

struct KeyOutcome {
    bool opened = false;
    bool noKey = false;                 // no key to try at all (else: a wrong key)
    std::string error;                  // in the program's words
    std::vector<std::string> warnings;  // a key file others may read, one refused
};

// Checks `head` as decode does (StreamError for what decode refuses) and
// opens it with the first key that does; `content` is keyed on success.
KeyOutcome OpenWithKeys(const host::FileHeader& head, const KeySettings& settings, CipherState& content);

}  // namespace zeph::gst
