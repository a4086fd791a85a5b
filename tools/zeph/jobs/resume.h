// SPDX-License-Identifier: BSD-2-Clause
// Running a job again (--skip-existing): an output that is already there
// and complete is left as it is and reported as skipped. Outputs appear
// whole or not at all (file_io.h), so an output that exists was finished.
#pragma once

#include <cstddef>
#include <string>

#include "batch.h"
#include "commands.h"

namespace zeph::host {

// How an output already there is judged.
struct ExistingCheck {
    bool force = false;   // one that is not done is replaced, not refused
    bool verify = false;  // deciphered in full and compared, not judged by its size
    size_t window = kDefaultWindow;
};

// Whether `job`'s output is already done, deciding its Status when it is
// there: skipped when it is a regular file of the user's own, no older
// than its input (outputs take their input's modification time) and of
// the size zeph makes (encode: the input's and the 26-byte header; decode:
// the input's less that header), and for encode a Zeph file whose KeyBlock
// opens with `key`; with `check.verify`, also only when deciphering the
// Zeph file (encode: the output; decode: the input) gives the other
// exactly. Any other file under the name fails the job unless
// `check.force` (then false: the job is done again and replaces it).
// False when there is no output yet.
bool ExistingOutput(const Job& job, Naming naming, const KeyArg& key, const ExistingCheck& check, Status& st);
}  // namespace zeph::host
