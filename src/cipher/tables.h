// SPDX-License-Identifier: BSD-2-Clause
// Twofish's fixed tables, computed at compile time from the algorithm's
// definition: the q0/q1 byte permutations from their 4-bit t-tables, and
// multiplication by the MDS and Reed-Solomon matrices over their fields.
// Hand-typed tables are easily damaged without anyone noticing; these are
// checked against known entries in the tests.
#pragma once

#include <array>
#include <cstdint>

namespace zeph::twofish {

using ByteTable = std::array<uint8_t, 256>;
using WordTable = std::array<uint32_t, 256>;

struct QNibbles {
    uint8_t t[4][16];
};

// t0..t3 for q0 and q1, in the published order.
inline constexpr QNibbles kQ0Nibbles = {{
    {0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
    {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
    {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
    {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA},
}};
inline constexpr QNibbles kQ1Nibbles = {{
    {0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
    {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
    {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
    {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA},
}};

constexpr uint8_t Ror4(uint8_t x) { return static_cast<uint8_t>(((x >> 1) | (x << 3)) & 0xF); }

constexpr ByteTable MakeQ(const QNibbles& n)
{
    ByteTable q{};
    for (int x = 0; x < 256; ++x) {
        uint8_t a0 = static_cast<uint8_t>(x >> 4), b0 = static_cast<uint8_t>(x & 15);
        uint8_t a1 = a0 ^ b0;
        uint8_t b1 = static_cast<uint8_t>(a0 ^ Ror4(b0) ^ ((8 * a0) & 15));
        uint8_t a2 = n.t[0][a1], b2 = n.t[1][b1];
        uint8_t a3 = a2 ^ b2;
        uint8_t b3 = static_cast<uint8_t>(a2 ^ Ror4(b2) ^ ((8 * a2) & 15));
        uint8_t a4 = n.t[2][a3], b4 = n.t[3][b3];
        q[x] = static_cast<uint8_t>(16 * b4 + a4);
    }
    return q;
}

inline constexpr ByteTable kQ0 = MakeQ(kQ0Nibbles);
inline constexpr ByteTable kQ1 = MakeQ(kQ1Nibbles);

// Multiplication in GF(2^8) modulo the given polynomial (0x169 for MDS,
// 0x14D for RS).
constexpr uint8_t GfMul(uint8_t a, uint8_t b, unsigned poly)
{
    unsigned r = 0, x = a;
    for (unsigned y = b; y != 0; y >>= 1) {
        if (y & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= poly;
    }
    return static_cast<uint8_t>(r);
}

inline constexpr unsigned kMdsPoly = 0x169;
inline constexpr unsigned kRsPoly = 0x14D;

inline constexpr uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B},
    {0x5B, 0xEF, 0xEF, 0x01},
    {0xEF, 0x5B, 0x01, 0xEF},
    {0xEF, 0x01, 0xEF, 0x5B},
};

inline constexpr uint8_t kRs[4][8] = {
    {0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
    {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
    {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
    {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03},
};

// Column c of MDS times byte y, as a word with row 0 least significant.
constexpr uint32_t MdsColumn(int c, uint8_t y)
{
    uint32_t w = 0;
    for (int r = 0; r < 4; ++r) w |= uint32_t{GfMul(kMds[r][c], y, kMdsPoly)} << (8 * r);
    return w;
}

// The last q of each h-function column with its MDS column folded in:
// kMdsQ[c][x] = MDS column c times (q1, q0, q1, q0)[c](x).
struct MdsQTables {
    WordTable t[4];
};

constexpr MdsQTables MakeMdsQ()
{
    MdsQTables m{};
    for (int x = 0; x < 256; ++x) {
        m.t[0][x] = MdsColumn(0, kQ1[x]);
        m.t[1][x] = MdsColumn(1, kQ0[x]);
        m.t[2][x] = MdsColumn(2, kQ1[x]);
        m.t[3][x] = MdsColumn(3, kQ0[x]);
    }
    return m;
}

inline constexpr MdsQTables kMdsQ = MakeMdsQ();

}  // namespace zeph::twofish
