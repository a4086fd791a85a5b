// SPDX-License-Identifier: BSD-2-Clause
// MPEG audio frame headers as the scanner understands them: the class from
// the second header value, bit rate and sampling rate from the third, and
// from those the frame length and how many 16-value blocks are enciphered.
#pragma once

#include <cstdint>

namespace zeph {

inline constexpr int32_t kEndMarker = -1;

enum class FrameClass : uint8_t { Mpeg1Layer3, Mpeg2, Mpeg25 };

struct FrameShape {
    FrameClass cls;
    int32_t bitRate;     // bit/s
    int32_t sampleRate;  // Hz
    int32_t length;      // positions, padding included
    int32_t blocks;      // 16-value blocks enciphered from offset 6
};

// Offset of the first enciphered value inside a frame.
inline constexpr int32_t kBlockOffset = 6;
// The longest frame the tables allow (MPEG-1, 320 kbit/s, 32 kHz, padded).
inline constexpr int32_t kMaxFrameLength = 144 * 320000 / 32000 + 1;

// Describes the frame whose header begins FF b1 b2; false when b1 names no
// class the scanner handles or b2 holds a rejected rate index. The values
// are taken as they stand (no masking to a byte first).
bool DescribeFrame(int32_t b1, int32_t b2, FrameShape& shape);

}  // namespace zeph
