// SPDX-License-Identifier: BSD-2-Clause
// Input lists (--files-from), as tar, rsync and xargs take them: one name
// a line, or names ended by NUL bytes (-0/--null) for names that may hold
// a newline.
#pragma once

#include <string>
#include <vector>

namespace zeph::host {

// The names `list` holds ("-": standard input), in order. Empty lines are
// left out. Throws UsageError for a list that cannot be read or that names
// standard input, and for a NUL byte in a list of lines.
std::vector<std::string> ReadFileList(const std::string& list, bool nulSeparated);

}  // namespace zeph::host
