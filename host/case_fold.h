// SPDX-License-Identifier: BSD-2-Clause
// Names as a folder that does not tell case apart compares them (vfat,
// exfat, a folder with ext4's casefold flag; every folder on Windows,
// where the system's own rule is used instead of this one).
#pragma once

#include <string>
#include <string_view>

namespace zeph::host {

// `name` (UTF-8) with each letter that has a simple upper case made upper
// case: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic, the letters
// such file systems fold. Two names that give the same result are one name
// there. Bytes that are not UTF-8 stay as they are.
std::string FoldedCase(std::string_view name);

}  // namespace zeph::host
