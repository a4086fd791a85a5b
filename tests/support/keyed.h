// SPDX-License-Identifier: BSD-2-Clause
// A cipher state keyed from a key string given as text, for the tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "cipher/twofish.h"

namespace zeph::test {

inline CipherState KeyedBy(std::string_view key)
{
    uint8_t ks[kKeyStringSize] = {};
    std::memcpy(ks, key.data(), std::min<size_t>(key.size(), kKeyStringSize));
    CipherState s{};
    SetKey(ks, s);
    return s;
}

}  // namespace zeph::test
