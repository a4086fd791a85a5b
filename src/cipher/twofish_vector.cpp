// SPDX-License-Identifier: BSD-2-Clause
// Twofish over sixteen blocks side by side (twofish_vector.h). Each byte c
// of g's input goes through s_c(x) = qL(qA(qB(x) ^ S0_c) ^ S1_c) and the
// MDS matrix. A q is two 4-bit halves a, b mixed through four 4-bit tables:
//   a1 = a0 ^ b0            b1 = F(a0) ^ R(b0)
//   a3 = t0(a1) ^ t1(b1)    b3 = F(t0(a1)) ^ R(t1(b1))
//   q = 16 t3(b3) + t2(a3)
// with F(a) = a ^ 8a mod 16 and R a rotation of 4 bits. The next q's a0, b0
// come straight from this one's b3, a3 through t3 and t2 with the key
// byte's halves folded in, and the last q's t2, t3 are folded into the MDS
// products, so a byte plane never goes back to whole bytes between the
// first split and the output. The 32 inputs of a round's g calls (G0 of
// word 0 and G1 of word 1 of sixteen blocks) are put in four planes of
// 32 bytes, byte c of every input in plane c.
#include "cipher/twofish_vector.h"

#include "cipher/tables.h"

#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__) && !defined(_WIN32)
#define ZEPH_VECTOR_BLOCKS 1
#include <immintrin.h>
#endif

namespace zeph {

#if defined(ZEPH_VECTOR_BLOCKS)

namespace {

using twofish::kMds;
using twofish::kMdsPoly;
using twofish::QNibbles;

// A 16-entry table twice, for the two 128-bit halves of a vector.
struct alignas(32) Nibbles {
    uint8_t t[32];
};

// The three q's of each input byte, first to last.
constexpr const QNibbles* kQOf[4][3] = {
    {&twofish::kQ0Nibbles, &twofish::kQ0Nibbles, &twofish::kQ1Nibbles},
    {&twofish::kQ1Nibbles, &twofish::kQ0Nibbles, &twofish::kQ0Nibbles},
    {&twofish::kQ0Nibbles, &twofish::kQ1Nibbles, &twofish::kQ1Nibbles},
    {&twofish::kQ1Nibbles, &twofish::kQ1Nibbles, &twofish::kQ0Nibbles},
};
// The three coefficients of the MDS matrix.
constexpr uint8_t kCoefficients[3] = {0x01, 0x5B, 0xEF};

constexpr uint8_t F(uint8_t a)
{
    return static_cast<uint8_t>(a ^ ((8 * a) & 15));
}

struct FixedTables {
    Nibbles f, r;
    Nibbles layer[4][3][4];  // [input byte][q][t0, t1, F(t0), R(t1)]
    Nibbles mds[4][3][2];    // [input byte][coefficient][times t2(a3), times 16 t3(b3)] of its last q
};

constexpr FixedTables MakeFixedTables()
{
    FixedTables m{};
    for (int i = 0; i < 32; ++i) {
        const auto x = static_cast<uint8_t>(i & 15);
        m.f.t[i] = F(x);
        m.r.t[i] = twofish::Ror4(x);
        for (int c = 0; c < 4; ++c) {
            for (int l = 0; l < 3; ++l) {
                const QNibbles& q = *kQOf[c][l];
                m.layer[c][l][0].t[i] = q.t[0][x];
                m.layer[c][l][1].t[i] = q.t[1][x];
                m.layer[c][l][2].t[i] = F(q.t[0][x]);
                m.layer[c][l][3].t[i] = twofish::Ror4(q.t[1][x]);
            }
            const QNibbles& last = *kQOf[c][2];
            for (int k = 0; k < 3; ++k) {
                m.mds[c][k][0].t[i] = twofish::GfMul(kCoefficients[k], last.t[2][x], kMdsPoly);
                m.mds[c][k][1].t[i] =
                    twofish::GfMul(kCoefficients[k], static_cast<uint8_t>(16 * last.t[3][x]), kMdsPoly);
            }
        }
    }
    return m;
}
constexpr FixedTables kFixed = MakeFixedTables();

}  // namespace

// Each table is a fixed row of 16 with a key nibble xored in, twice.
void MakeNibbleKeyTables(uint32_t s0, uint32_t s1, NibbleKeyTables& tables)
{
    for (int c = 0; c < 4; ++c)
        for (int j = 0; j < 2; ++j) {
            const auto key = static_cast<uint8_t>((j == 0 ? s0 : s1) >> (8 * c));
            const QNibbles& before = *kQOf[c][j];
            const __m128i high = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(before.t[3])),
                                               _mm_set1_epi8(static_cast<char>(key >> 4)));
            const __m128i low = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(before.t[2])),
                                              _mm_set1_epi8(static_cast<char>(key & 15)));
            uint8_t(&t)[2][32] = tables.t[c][j];
            _mm_store_si128(reinterpret_cast<__m128i*>(t[0]), high);
            _mm_store_si128(reinterpret_cast<__m128i*>(t[0] + 16), high);
            _mm_store_si128(reinterpret_cast<__m128i*>(t[1]), low);
            _mm_store_si128(reinterpret_cast<__m128i*>(t[1] + 16), low);
        }
}

#define ZEPH_VECTOR inline __attribute__((target("avx2"), always_inline))
#if defined(__clang__)
#define ZEPH_UNROLL _Pragma("unroll")
#else
#define ZEPH_UNROLL _Pragma("GCC unroll 4")
#endif

namespace {

ZEPH_VECTOR __m256i Table(const uint8_t* t)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(t));
}
ZEPH_VECTOR __m256i Look(const Nibbles& table, __m256i index)
{
    return _mm256_shuffle_epi8(Table(table.t), index);
}
ZEPH_VECTOR __m256i Look(const uint8_t* table, __m256i index)
{
    return _mm256_shuffle_epi8(Table(table), index);
}

// g of four planes: z[r] is byte r of the outputs.
ZEPH_VECTOR void Planes(const NibbleKeyTables& key, const __m256i x[4], __m256i z[4])
{
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i f = Table(kFixed.f.t), r = Table(kFixed.r.t);
    __m256i a0[4], b0[4], a3[4], b3[4];
    ZEPH_UNROLL
    for (int c = 0; c < 4; ++c) {
        b0[c] = _mm256_and_si256(x[c], low);
        a0[c] = _mm256_and_si256(_mm256_srli_epi16(x[c], 4), low);
    }
    ZEPH_UNROLL
    for (int l = 0; l < 3; ++l) {
        if (l > 0) {
            ZEPH_UNROLL
            for (int c = 0; c < 4; ++c) {
                a0[c] = Look(key.t[c][l - 1][0], b3[c]);
                b0[c] = Look(key.t[c][l - 1][1], a3[c]);
            }
        }
        ZEPH_UNROLL
        for (int c = 0; c < 4; ++c) {
            const Nibbles(&t)[4] = kFixed.layer[c][l];
            const __m256i a1 = _mm256_xor_si256(a0[c], b0[c]);
            const __m256i b1 = _mm256_xor_si256(_mm256_shuffle_epi8(f, a0[c]), _mm256_shuffle_epi8(r, b0[c]));
            a3[c] = _mm256_xor_si256(Look(t[0], a1), Look(t[1], b1));
            b3[c] = _mm256_xor_si256(Look(t[2], a1), Look(t[3], b1));
        }
    }
    // Each input byte's product by each coefficient, into every output
    // byte whose row has that coefficient in its column.
    ZEPH_UNROLL
    for (int i = 0; i < 4; ++i) z[i] = _mm256_setzero_si256();
    ZEPH_UNROLL
    for (int c = 0; c < 4; ++c) {
        ZEPH_UNROLL
        for (int k = 0; k < 3; ++k) {
            const __m256i product =
                _mm256_xor_si256(Look(kFixed.mds[c][k][0], a3[c]), Look(kFixed.mds[c][k][1], b3[c]));
            ZEPH_UNROLL
            for (int row = 0; row < 4; ++row)
                if (kMds[row][c] == kCoefficients[k]) z[row] = _mm256_xor_si256(z[row], product);
        }
    }
}

// The 4x4 transpose of 32-bit words within each 128-bit half.
ZEPH_VECTOR void Transpose(__m256i& a, __m256i& b, __m256i& c, __m256i& d)
{
    const __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpackhi_epi32(a, b);
    const __m256i t2 = _mm256_unpacklo_epi32(c, d), t3 = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(t0, t2);
    b = _mm256_unpackhi_epi64(t0, t2);
    c = _mm256_unpacklo_epi64(t1, t3);
    d = _mm256_unpackhi_epi64(t1, t3);
}

// t0 = G0(w0) and t1 = G1(w1) = G0(Rol(w1, 8)) for sixteen blocks (two
// vectors of eight words each).
ZEPH_VECTOR void G(const NibbleKeyTables& key, const __m256i w0[2], const __m256i w1[2], __m256i t0[2],
                   __m256i t1[2])
{
    // Within each 128-bit half, the bytes of four words grouped by plane
    // (G1's inputs rotated: plane c takes byte c + 3); the same grouping
    // takes the output planes back to words.
    const __m256i byPlane = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8,
                                             12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i byPlaneRotated = _mm256_setr_epi8(3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3,
                                                    7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14);
    __m256i x[4] = {_mm256_shuffle_epi8(w0[0], byPlane), _mm256_shuffle_epi8(w0[1], byPlane),
                    _mm256_shuffle_epi8(w1[0], byPlaneRotated), _mm256_shuffle_epi8(w1[1], byPlaneRotated)};
    Transpose(x[0], x[1], x[2], x[3]);
    __m256i z[4];
    Planes(key, x, z);
    Transpose(z[0], z[1], z[2], z[3]);
    t0[0] = _mm256_shuffle_epi8(z[0], byPlane);
    t0[1] = _mm256_shuffle_epi8(z[1], byPlane);
    t1[0] = _mm256_shuffle_epi8(z[2], byPlane);
    t1[1] = _mm256_shuffle_epi8(z[3], byPlane);
}

ZEPH_VECTOR __m256i Rol1(__m256i x)
{
    return _mm256_or_si256(_mm256_slli_epi32(x, 1), _mm256_srli_epi32(x, 31));
}
ZEPH_VECTOR __m256i Ror1(__m256i x)
{
    return _mm256_or_si256(_mm256_srli_epi32(x, 1), _mm256_slli_epi32(x, 31));
}
ZEPH_VECTOR __m256i Word(uint32_t w)
{
    return _mm256_set1_epi32(static_cast<int>(w));
}

// Big-endian words within each block (LoadWord, StoreWord).
ZEPH_VECTOR __m256i SwapWordBytes(__m256i v)
{
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                          6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(v, swap);
}

// A block's four words, as LoadWord takes them, in the four 32-bit lanes.
// Bytes: big-endian words. The library's values: combined as they stand
// when enciphered, only their low 8 bits when deciphered.
template <bool Masked>
ZEPH_VECTOR __m128i BlockWords(const uint8_t* block)
{
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), swap);
}
template <bool Masked>
ZEPH_VECTOR __m128i BlockWords(const int32_t* v)
{
    // value 4k + j to bits 24 - 8j of word k: per-lane shifts, then each
    // group of four lanes folded into one.
    const __m256i shifts = _mm256_setr_epi32(24, 16, 8, 0, 24, 16, 8, 0);
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 8));
    if constexpr (Masked) {
        const __m256i low = _mm256_set1_epi32(0xFF);
        a = _mm256_and_si256(a, low);
        b = _mm256_and_si256(b, low);
    }
    a = _mm256_sllv_epi32(a, shifts);
    b = _mm256_sllv_epi32(b, shifts);
    a = _mm256_or_si256(a, _mm256_shuffle_epi32(a, 0xB1));
    a = _mm256_or_si256(a, _mm256_shuffle_epi32(a, 0x4E));  // words 0, 1 in every lane of each half
    b = _mm256_or_si256(b, _mm256_shuffle_epi32(b, 0xB1));
    b = _mm256_or_si256(b, _mm256_shuffle_epi32(b, 0x4E));  // words 2, 3
    const __m256i ab = _mm256_blend_epi32(a, b, 0xCC);      // w0 w0 w2 w2 | w1 w1 w3 w3
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(ab, _mm256_setr_epi32(0, 4, 2, 6, 0, 0, 0, 0)));
}

// A block's output bytes (big-endian words) back in place.
ZEPH_VECTOR void PutBlock(__m128i bytes, uint8_t* block)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), bytes);
}
ZEPH_VECTOR void PutBlock(__m128i bytes, int32_t* v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v), _mm256_cvtepu8_epi32(bytes));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + 8), _mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8)));
}

// w[i][h]: word i of blocks 8h..8h+7, whitened with k[0..3].
template <bool Masked, class T>
ZEPH_VECTOR void Load(T* const blocks[16], const uint32_t* k, __m256i w[4][2])
{
    for (int h = 0; h < 2; ++h) {
        __m256i v[4];
        ZEPH_UNROLL
        for (int j = 0; j < 4; ++j) {
            // Block 8h + j in the low half, block 8h + 4 + j in the high.
            const __m128i lo = BlockWords<Masked>(blocks[8 * h + j]);
            const __m128i hi = BlockWords<Masked>(blocks[8 * h + 4 + j]);
            v[j] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        }
        Transpose(v[0], v[1], v[2], v[3]);
        ZEPH_UNROLL
        for (int i = 0; i < 4; ++i) w[i][h] = _mm256_xor_si256(v[i], Word(k[i]));
    }
}

// The standard output order (R2, R3, R0, R1), whitened with k[0..3].
template <class T>
ZEPH_VECTOR void Store(__m256i w[4][2], const uint32_t* k, T* const blocks[16])
{
    for (int h = 0; h < 2; ++h) {
        __m256i v[4] = {_mm256_xor_si256(w[2][h], Word(k[0])), _mm256_xor_si256(w[3][h], Word(k[1])),
                        _mm256_xor_si256(w[0][h], Word(k[2])), _mm256_xor_si256(w[1][h], Word(k[3]))};
        Transpose(v[0], v[1], v[2], v[3]);
        ZEPH_UNROLL
        for (int j = 0; j < 4; ++j) {
            const __m256i b = SwapWordBytes(v[j]);
            PutBlock(_mm256_castsi256_si128(b), blocks[8 * h + j]);
            PutBlock(_mm256_extracti128_si256(b, 1), blocks[8 * h + 4 + j]);
        }
    }
}

// One round on words (x0, x1, x2, x3), either way: x2 and x3 change.
template <bool Encipher>
ZEPH_VECTOR void Round(const NibbleKeyTables& key, const __m256i x0[2], const __m256i x1[2], __m256i x2[2],
                       __m256i x3[2], uint32_t k0, uint32_t k1)
{
    // The key's tables are read from the state in every round: loads the
    // compiler hoisted out of the rounds would go through copies on the
    // stack, which stay there after the call.
    const NibbleKeyTables* fromState = &key;
    asm("" : "+r"(fromState));
    __m256i t0[2], t1[2];
    G(*fromState, x0, x1, t0, t1);
    for (int h = 0; h < 2; ++h) {
        const __m256i sum = _mm256_add_epi32(t0[h], t1[h]);
        const __m256i f0 = _mm256_add_epi32(sum, Word(k0));
        const __m256i f1 = _mm256_add_epi32(_mm256_add_epi32(sum, t1[h]), Word(k1));
        if constexpr (Encipher) {
            x2[h] = Ror1(_mm256_xor_si256(x2[h], f0));
            x3[h] = _mm256_xor_si256(Rol1(x3[h]), f1);
        } else {
            x2[h] = _mm256_xor_si256(Rol1(x2[h]), f0);
            x3[h] = Ror1(_mm256_xor_si256(x3[h], f1));
        }
    }
}

}  // namespace

bool VectorBlocksAvailable()
{
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

template <class T>
ZEPH_VECTOR void EncryptSixteenOf(const CipherState& state, T* const blocks[16])
{
    const uint32_t* k = state.subkeys;
    __m256i w[4][2];
    Load<false>(blocks, k, w);
    // Two rounds per step with the halves' roles exchanged, as the table
    // form does: after sixteen the halves stand exchanged.
    for (int round = 0; round < 16; round += 2) {
        const uint32_t* rk = k + 8 + 2 * round;
        Round<true>(state.nibbles, w[0], w[1], w[2], w[3], rk[0], rk[1]);
        Round<true>(state.nibbles, w[2], w[3], w[0], w[1], rk[2], rk[3]);
    }
    Store(w, k + 4, blocks);
}

template <class T>
ZEPH_VECTOR void DecryptSixteenOf(const CipherState& state, T* const blocks[16])
{
    const uint32_t* k = state.subkeys;
    __m256i w[4][2];
    Load<true>(blocks, k + 4, w);
    for (int round = 15; round > 0; round -= 2) {
        const uint32_t* rk = k + 8 + 2 * (round - 1);
        Round<false>(state.nibbles, w[0], w[1], w[2], w[3], rk[2], rk[3]);
        Round<false>(state.nibbles, w[2], w[3], w[0], w[1], rk[0], rk[1]);
    }
    Store(w, k, blocks);
}

__attribute__((target("avx2"))) void EncryptSixteen(const CipherState& state, uint8_t* const blocks[16])
{
    EncryptSixteenOf(state, blocks);
}
__attribute__((target("avx2"))) void EncryptSixteen(const CipherState& state, int32_t* const blocks[16])
{
    EncryptSixteenOf(state, blocks);
}
__attribute__((target("avx2"))) void DecryptSixteen(const CipherState& state, uint8_t* const blocks[16])
{
    DecryptSixteenOf(state, blocks);
}
__attribute__((target("avx2"))) void DecryptSixteen(const CipherState& state, int32_t* const blocks[16])
{
    DecryptSixteenOf(state, blocks);
}

#else

bool VectorBlocksAvailable()
{
    return false;
}

void MakeNibbleKeyTables(uint32_t, uint32_t, NibbleKeyTables&) {}

void EncryptSixteen(const CipherState&, uint8_t* const[16]) {}
void EncryptSixteen(const CipherState&, int32_t* const[16]) {}
void DecryptSixteen(const CipherState&, uint8_t* const[16]) {}
void DecryptSixteen(const CipherState&, int32_t* const[16]) {}

#endif

}  // namespace zeph
