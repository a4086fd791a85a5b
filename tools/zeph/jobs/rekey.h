// SPDX-License-Identifier: BSD-2-Clause
// Key rotation without re-encoding (zeph rekey), and new key-encryption
// keys (zeph new-kek).
#pragma once

#include <string>

#include "commands.h"

namespace zeph::host {

// Gives the Zeph file `path` a KeyBlock under `to` in place of the one
// under `from`: the ContentKey, and so every byte after the 26-byte header,
// stays; the version follows the new key (--new-kek: 2, --new-wrapped-key:
// 3). The new file is written beside the old under a temporary name,
// checked to open under `to` with the same ContentKey, and renamed over it.
// A file that already opens only with `to` is skipped when `skipDone`, a
// failure otherwise. The file keeps its owner, group and mode where the
// caller may give them; it is put in place only in exchange for the file
// read. A symbolic link, a FIFO or device, and (unless `force`) a file with
// other hard links, which would keep the old key, are refused.
// `at`: the tree a batch found the file in (file_io.h), through which it is
// read and replaced.
struct RekeyFileOptions {
    KeyArg from, to;
    bool skipDone = false;  // a file already under `to` is skipped, not a failure
    bool force = false;     // a file with other hard links is rekeyed all the same
};
Status RekeyFile(const std::string& path, const RekeyFileOptions& options, const InTree& at = {});

// Ten hex digits from the system's random source, into `path`, a new file
// (0600, never through a symbolic link, never over an existing file); to
// standard output when `path` is "-".
Status NewKek(const std::string& path);

}  // namespace zeph::host
