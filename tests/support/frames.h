// SPDX-License-Identifier: BSD-2-Clause
// Hand-built ValueBuffers: MPEG frames and the pieces the scanner's cases
// are made of. Header-only and free of the library (the Windows host of the
// DLL builds the same buffers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zeph::test {

using Values = std::vector<int32_t>;

// A frame of `length` values with header FF b1 b2 44; the body counts
// (7i + 3) mod 200, so it never holds 0xFF and no block is all zero.
inline Values FrameOf(int32_t b1, int32_t b2, size_t length)
{
    Values f(length);
    for (size_t i = 0; i < length; ++i) f[i] = static_cast<int32_t>((i * 7 + 3) % 200);
    f[0] = 0xFF;
    f[1] = b1;
    f[2] = b2;
    f[3] = 0x44;
    return f;
}
inline Values Mpeg1()
{
    return FrameOf(0xFB, 0x90, 417);
}  // 128 kbit/s, 44.1 kHz
inline Values Mpeg1Padded()
{
    return FrameOf(0xFB, 0x92, 418);
}  // the same, padded
inline Values Mpeg2()
{
    return FrameOf(0xF3, 0x14, 24);
}  // 8 kbit/s, 24 kHz
inline Values Mpeg25()
{
    return FrameOf(0xE3, 0x18, 72);
}  // 8 kbit/s, 8 kHz

inline Values Cat(std::initializer_list<Values> parts)
{
    Values out;
    for (const Values& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Values Take(Values v, size_t n)
{
    v.resize(n);
    return v;
}
inline Values With(Values v, size_t at, int32_t value)
{
    v[at] = value;
    return v;
}
inline Values Repeat(int32_t value, size_t n)
{
    return Values(n, value);
}

}  // namespace zeph::test
