// SPDX-License-Identifier: BSD-2-Clause
// Helpers shared by the tests: hex parsing, block byte order. Header-only
// and free of the library, so the Windows host of the DLL uses it too.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zeph::test {

inline std::vector<uint8_t> Hex(std::string_view s)
{
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;  // spaces separate groups
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::array<int32_t, 16> Block(std::string_view hex)
{
    auto bytes = Hex(hex);
    if (bytes.size() != 16) throw std::invalid_argument("block needs 16 bytes");
    std::array<int32_t, 16> b{};
    for (int i = 0; i < 16; ++i) b[i] = bytes[i];
    return b;
}

// The library assembles words most significant value first; the standard
// (and every other implementation) least significant first.
inline std::array<uint8_t, 16> ToStandardBytes(const int32_t* values)
{
    std::array<uint8_t, 16> out{};
    for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(values[(i & ~3) + 3 - (i & 3)]);
    return out;
}

inline std::array<int32_t, 16> FromStandardBytes(const uint8_t* bytes)
{
    std::array<int32_t, 16> out{};
    for (int i = 0; i < 16; ++i) out[(i & ~3) + 3 - (i & 3)] = bytes[i];
    return out;
}

// Bytes as ValueBuffer elements.
inline std::vector<int32_t> ToValues(const std::vector<uint8_t>& bytes)
{
    return std::vector<int32_t>(bytes.begin(), bytes.end());
}

}  // namespace zeph::test
