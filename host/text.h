// SPDX-License-Identifier: BSD-2-Clause
// Untrusted text (file names, header fields) as the host shows it: on a
// terminal, and in JSON.
#pragma once

#include <string>

namespace zeph::host {

// `text` as it may stand on a terminal: every control character (C0, DEL,
// and C1 as UTF-8 or as a lone byte) and every byte that is not part of
// well-formed UTF-8 spelled as \n, \t, \r or \xHH, so that a file name or
// a header field can neither forge a message line nor drive the terminal.
std::string Printable(const std::string& text);

// `s` as a JSON string, quotes included. A byte that is not part of
// well-formed UTF-8 becomes the lone surrogate U+DC00 + byte, so that a
// name that is not UTF-8 can be had back exactly.
std::string JsonString(const std::string& s);

}  // namespace zeph::host
