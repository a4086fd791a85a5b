// SPDX-License-Identifier: BSD-2-Clause
// The output naming rule every front end follows: names are strings here,
// no file system needed.
#pragma once

#include <string>

namespace zeph::host {

// Default output names. Encode: a name ending in exactly .mp3 becomes
// .zeph, any other gets .zeph added; "" for a name that ends in .zeph (any
// case), which never gets a second one. Decode: .zeph (any case) taken off,
// and .mp3 put back where that leaves a name without an ending (a.zeph came
// from a.mp3); "" for a name without .zeph. The name's last part is what
// follows the last separator: '/', and on Windows '\\' too.
std::string EncodedName(const std::string& in);
std::string DecodedName(const std::string& in);

}  // namespace zeph::host
