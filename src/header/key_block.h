// SPDX-License-Identifier: BSD-2-Clause
// The KeyBlock: 16 byte values, eleven of padding (zero in a FileHeader,
// random in a WrappedKeyBlock) and then the five bytes that the first ten
// characters of a key string spell, two hex digits a byte, high digit
// first. Header-only, so that a host holding only the DLL can build one.
#pragma once

#include <cstdint>

#include "cipher/twofish.h"

namespace zeph {

// Where the key's five bytes stand in a KeyBlock, after the padding.
inline constexpr int kKeyBlockPadding = 11;
inline constexpr int kKeyBlockKeyBytes = kKeyDigits / 2;

// block[11..15] = the five bytes that `chars` 0-9 spell (any case; a
// character that is not a hex digit counts as 0). The padding is left as
// it is.
constexpr void PutKeyBytes(const uint8_t chars[kKeyDigits], int32_t block[kBlockValues])
{
    for (int i = 0; i < kKeyBlockKeyBytes; ++i)
        block[kKeyBlockPadding + i] = 16 * HexValue(chars[2 * i]) + HexValue(chars[2 * i + 1]);
}

// keyString 0-9 = the ten uppercase hex characters of block[11..15] (the
// low eight bits of each value).
inline void SpellKeyBytes(const int32_t block[kBlockValues], uint8_t keyString[kKeyStringSize])
{
    for (int i = 0; i < kKeyBlockKeyBytes; ++i) {
        const uint32_t byte = static_cast<uint32_t>(block[kKeyBlockPadding + i]);
        PutHexDigit(keyString, byte >> 4, 2 * i);
        PutHexDigit(keyString, byte & 0x0F, 2 * i + 1);
    }
}

}  // namespace zeph
