// SPDX-License-Identifier: BSD-2-Clause
// Twofish key schedule and block cipher over the library's 16-value blocks.
#include "cipher/twofish.h"

#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cipher/tables.h"
#include "cipher/twofish_vector.h"
#include "support/secure_wipe.h"

namespace zeph {
namespace {

using twofish::kMdsQ;
using twofish::kQ0;
using twofish::kQ1;

constexpr uint32_t Rol(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}
constexpr uint32_t Ror(uint32_t x, unsigned n)
{
    return (x >> n) | (x << (32 - n));
}
constexpr uint8_t Byte(uint32_t w, int i)
{
    return static_cast<uint8_t>(w >> (8 * i));
}

// The q applied first to each byte of h's input (Qb) and the one after the
// first key xor (Qa); the last q of each column sits inside kMdsQ.
constexpr const twofish::ByteTable* kQb[4] = {&kQ0, &kQ1, &kQ0, &kQ1};
constexpr const twofish::ByteTable* kQa[4] = {&kQ0, &kQ0, &kQ1, &kQ1};

// kMdsQ with the middle q folded in as well: for keys whose second S word
// is zero (every key a key string can spell) a table entry then costs two
// look-ups.
constexpr twofish::MdsQTables MakeMdsQQ()
{
    twofish::MdsQTables m{};
    for (int c = 0; c < 4; ++c)
        for (int u = 0; u < 256; ++u) m.t[c][u] = kMdsQ.t[c][(*kQa[c])[u]];
    return m;
}
constexpr twofish::MdsQTables kMdsQQ = MakeMdsQQ();

// RS over eight key bytes as eight look-ups: kRsColumns[j][b] is column j
// of RS times byte b, first row least significant.
struct RsColumns {
    uint32_t t[8][256];
};
constexpr RsColumns MakeRsColumns()
{
    RsColumns m{};
    for (int j = 0; j < 8; ++j)
        for (int b = 0; b < 256; ++b)
            for (int r = 0; r < 4; ++r)
                m.t[j][b] |=
                    uint32_t{twofish::GfMul(twofish::kRs[r][j], static_cast<uint8_t>(b), twofish::kRsPoly)}
                    << (8 * r);
    return m;
}
constexpr RsColumns kRsColumns = MakeRsColumns();

uint32_t RsWordOf(const uint8_t key8[8])
{
    uint32_t w = 0;
    for (int j = 0; j < 8; ++j) w ^= kRsColumns.t[j][key8[j]];
    return w;
}

// For the subkeys' h(i, L0, 0) with i < 40: the two q's ahead of the key
// byte applied to i, one byte per column, packed into a word.
struct QQWords {
    uint32_t w[40];
};
constexpr QQWords MakeQQWords()
{
    QQWords m{};
    for (int i = 0; i < 40; ++i)
        for (int c = 0; c < 4; ++c) m.w[i] |= uint32_t{(*kQa[c])[(*kQb[c])[i]]} << (8 * c);
    return m;
}
constexpr QQWords kQQWords = MakeQQWords();

// h(i, L0, 0): all the subkeys need when the key's last eight bytes are zero
// (every key a key string spells, which has at most five).
inline uint32_t HFolded(int i, uint32_t l0)
{
    const uint32_t y = kQQWords.w[i] ^ l0;
    return (kMdsQ.t[0][y & 0xFF] ^ kMdsQ.t[1][(y >> 8) & 0xFF]) ^
           (kMdsQ.t[2][(y >> 16) & 0xFF] ^ kMdsQ.t[3][y >> 24]);
}

// h(X, L0, L1) for X = x repeated in every byte (all the key schedule needs).
constexpr uint32_t HRepeated(uint8_t x, uint32_t l0, uint32_t l1)
{
    uint32_t z = 0;
    for (int c = 0; c < 4; ++c) z ^= kMdsQ.t[c][(*kQa[c])[(*kQb[c])[x] ^ Byte(l1, c)] ^ Byte(l0, c)];
    return z;
}

// A word loaded from memory, as if its bytes were little-endian.
inline uint32_t LittleEndianWord(uint32_t w)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(w);
#else
    return w;
#endif
}

uint32_t LoadLe(const uint8_t* b)
{
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Word k of a block: values 4k..4k+3, most significant first, unmasked.
inline uint32_t LoadWord(const int32_t* v)
{
    return static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 |
           static_cast<uint32_t>(v[2]) << 8 | static_cast<uint32_t>(v[3]);
}

inline uint32_t LoadWordMasked(const int32_t* v)
{
    return (static_cast<uint32_t>(v[0]) & 0xFF) << 24 | (static_cast<uint32_t>(v[1]) & 0xFF) << 16 |
           (static_cast<uint32_t>(v[2]) & 0xFF) << 8 | (static_cast<uint32_t>(v[3]) & 0xFF);
}

// Back most significant first, one byte per value.
inline void StoreWord(uint32_t w, int32_t* v)
{
    v[0] = static_cast<int32_t>(w >> 24);
    v[1] = static_cast<int32_t>((w >> 16) & 0xFF);
    v[2] = static_cast<int32_t>((w >> 8) & 0xFF);
    v[3] = static_cast<int32_t>(w & 0xFF);
}

// The same on bytes: a big-endian word, which compilers load and store
// with one byte swap.
inline uint32_t LoadWord(const uint8_t* v)
{
    return uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | uint32_t{v[3]};
}

inline void StoreWord(uint32_t w, uint8_t* v)
{
    v[0] = static_cast<uint8_t>(w >> 24);
    v[1] = static_cast<uint8_t>(w >> 16);
    v[2] = static_cast<uint8_t>(w >> 8);
    v[3] = static_cast<uint8_t>(w);
}

inline uint32_t G(const CipherState& s, uint32_t x)
{
    return s.tables[0][Byte(x, 0)] ^ s.tables[1][Byte(x, 1)] ^ s.tables[2][Byte(x, 2)] ^
           s.tables[3][Byte(x, 3)];
}

// g(X) and g(Rol(X, 8)) with word-sized indices (no sign extension) and the
// rotation folded into which byte indexes which table.
inline uint32_t G0(const uint32_t (*t)[256], uint32_t x)
{
    return (t[0][x & 0xFF] ^ t[1][(x >> 8) & 0xFF]) ^ (t[2][(x >> 16) & 0xFF] ^ t[3][x >> 24]);
}
inline uint32_t G1(const uint32_t (*t)[256], uint32_t x)
{
    return (t[0][x >> 24] ^ t[1][x & 0xFF]) ^ (t[2][(x >> 8) & 0xFF] ^ t[3][(x >> 16) & 0xFF]);
}

// The 16 rounds over N blocks side by side, whitening left to the caller:
// each round's table look-ups of the different blocks are independent, so
// they overlap in the pipeline.
template <int N>
inline void EncryptRounds(const CipherState& s, uint32_t r[N][4])
{
    const uint32_t(*t)[256] = s.tables;
    const uint32_t* k = s.subkeys + 8;
    for (int round = 0; round < 16; round += 2, k += 4) {
        const uint32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3];
        // Two rounds per step with the halves' roles exchanged instead of
        // the words themselves.
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = G0(t, r[n][0]), t1 = G1(t, r[n][1]);
            r[n][2] = Ror(r[n][2] ^ (t0 + t1 + k0), 1);
            r[n][3] = Rol(r[n][3], 1) ^ (t0 + 2 * t1 + k1);
        }
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = G0(t, r[n][2]), t1 = G1(t, r[n][3]);
            r[n][0] = Ror(r[n][0] ^ (t0 + t1 + k2), 1);
            r[n][1] = Rol(r[n][1], 1) ^ (t0 + 2 * t1 + k3);
        }
    }
}

#if defined(__SSE2__)
// The four words of a block, LoadWord for each, and the input whitening:
// a 4x4 transpose puts the values of equal weight side by side, so one
// shift per weight serves all four words.
// Masked, only the low 8 bits of each value count (LoadWordMasked).
template <bool Masked>
inline void LoadBlockWhitened(const int32_t* v, __m128i kin, uint32_t r[4])
{
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 4));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 8));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 12));
    if constexpr (Masked) {
        const __m128i m = _mm_set1_epi32(0xFF);
        a = _mm_and_si128(a, m);
        b = _mm_and_si128(b, m);
        c = _mm_and_si128(c, m);
        d = _mm_and_si128(d, m);
    }
    const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
    const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
    const __m128i w24 = _mm_slli_epi32(_mm_unpacklo_epi64(ab0, cd0), 24);
    const __m128i w16 = _mm_slli_epi32(_mm_unpackhi_epi64(ab0, cd0), 16);
    const __m128i w8 = _mm_slli_epi32(_mm_unpacklo_epi64(ab1, cd1), 8);
    const __m128i w0 = _mm_unpackhi_epi64(ab1, cd1);
    const __m128i w = _mm_xor_si128(_mm_or_si128(_mm_or_si128(w24, w16), _mm_or_si128(w8, w0)), kin);
    alignas(16) uint32_t out[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(out), w);
    for (int i = 0; i < 4; ++i) r[i] = out[i];
}

// The output whitening of the exchanged halves, then StoreWord for each
// word: the bytes of each word reversed in place and widened to values.
inline void StoreBlockWhitened(const uint32_t r[4], __m128i kout, int32_t* v)
{
    const __m128i w = _mm_xor_si128(_mm_setr_epi32(static_cast<int>(r[2]), static_cast<int>(r[3]),
                                                   static_cast<int>(r[0]), static_cast<int>(r[1])),
                                    kout);
    const __m128i halves = _mm_or_si128(_mm_slli_epi32(w, 16), _mm_srli_epi32(w, 16));
    const __m128i rev = _mm_or_si128(_mm_srli_epi16(halves, 8), _mm_slli_epi16(halves, 8));
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(rev, zero), hi = _mm_unpackhi_epi8(rev, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 4), _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 8), _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 12), _mm_unpackhi_epi16(hi, zero));
}
#endif

template <int N>
inline void EncryptValues(const CipherState& s, int32_t* values)
{
    uint32_t r[N][4];
    const uint32_t* k = s.subkeys;
#if defined(__SSE2__)
    const __m128i kin = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
    const __m128i kout = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4));
    if constexpr (N == 1) {
        // One block alone waits on every step: the scalar words reach the
        // first round sooner than the transpose and its transfers do.
        for (int i = 0; i < 4; ++i) r[0][i] = LoadWord(values + 4 * i) ^ k[i];
    } else {
        for (int n = 0; n < N; ++n) LoadBlockWhitened<false>(values + 16 * n, kin, r[n]);
    }
    EncryptRounds<N>(s, r);
    for (int n = 0; n < N; ++n) StoreBlockWhitened(r[n], kout, values + 16 * n);
#else
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) r[n][i] = LoadWord(values + 16 * n + 4 * i) ^ k[i];
    EncryptRounds<N>(s, r);
    // After an even number of rounds the halves stand exchanged, which is
    // the standard's output order (no exchange after the last round).
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) StoreWord(r[n][(i + 2) % 4] ^ k[4 + i], values + 16 * n + 4 * i);
#endif
}

// The 16 rounds backwards over N blocks side by side, whitening left to
// the caller; as in EncryptRounds the halves exchange roles instead of
// places, so they end exchanged.
template <int N>
inline void DecryptRounds(const CipherState& s, uint32_t r[N][4])
{
    const uint32_t(*t)[256] = s.tables;
    const uint32_t* k = s.subkeys + 8 + 28;
    for (int round = 15; round > 0; round -= 2, k -= 4) {
        const uint32_t k0 = k[2], k1 = k[3], k2 = k[0], k3 = k[1];
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = G0(t, r[n][0]), t1 = G1(t, r[n][1]);
            r[n][2] = Rol(r[n][2], 1) ^ (t0 + t1 + k0);
            r[n][3] = Ror(r[n][3] ^ (t0 + 2 * t1 + k1), 1);
        }
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = G0(t, r[n][2]), t1 = G1(t, r[n][3]);
            r[n][0] = Rol(r[n][0], 1) ^ (t0 + t1 + k2);
            r[n][1] = Ror(r[n][1] ^ (t0 + 2 * t1 + k3), 1);
        }
    }
}

// 16-round decipherment of N blocks in place, reading only the low 8 bits
// of each value.
template <int N>
inline void DecryptValues(const CipherState& s, int32_t* values)
{
    uint32_t r[N][4];
    const uint32_t* k = s.subkeys;
#if defined(__SSE2__)
    const __m128i kin = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4));
    const __m128i kout = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
    for (int n = 0; n < N; ++n) LoadBlockWhitened<true>(values + 16 * n, kin, r[n]);
    DecryptRounds<N>(s, r);
    for (int n = 0; n < N; ++n) StoreBlockWhitened(r[n], kout, values + 16 * n);
#else
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) r[n][i] = LoadWordMasked(values + 16 * n + 4 * i) ^ k[4 + i];
    DecryptRounds<N>(s, r);
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) StoreWord(r[n][(i + 2) % 4] ^ k[i], values + 16 * n + 4 * i);
#endif
}

// N blocks of bytes in place: whitening, the rounds, whitening. Bytes
// need neither masking nor the transposes of the int32 values.
template <int N>
inline void EncryptBytes(const CipherState& s, uint8_t* bytes)
{
    uint32_t r[N][4];
    const uint32_t* k = s.subkeys;
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) r[n][i] = LoadWord(bytes + 16 * n + 4 * i) ^ k[i];
    EncryptRounds<N>(s, r);
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) StoreWord(r[n][(i + 2) % 4] ^ k[4 + i], bytes + 16 * n + 4 * i);
}

template <int N>
inline void DecryptBytes(const CipherState& s, uint8_t* bytes)
{
    uint32_t r[N][4];
    const uint32_t* k = s.subkeys;
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) r[n][i] = LoadWord(bytes + 16 * n + 4 * i) ^ k[4 + i];
    DecryptRounds<N>(s, r);
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) StoreWord(r[n][(i + 2) % 4] ^ k[i], bytes + 16 * n + 4 * i);
}

template <int N, class T>
inline void Encrypt(const CipherState& s, T* values)
{
    if constexpr (std::is_same_v<T, uint8_t>)
        EncryptBytes<N>(s, values);
    else
        EncryptValues<N>(s, values);
}

template <int N, class T>
inline void Decrypt(const CipherState& s, T* values)
{
    if constexpr (std::is_same_v<T, uint8_t>)
        DecryptBytes<N>(s, values);
    else
        DecryptValues<N>(s, values);
}

template <int N>
inline void DecryptWords(const CipherState& s, uint32_t r[N][4], uint32_t rounds)
{
    const uint32_t* k = s.subkeys;
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) r[n][i] ^= k[4 + i];
    for (uint32_t round = rounds; round-- > 0;) {
        const uint32_t k0 = k[2 * round + 8], k1 = k[2 * round + 9];
        for (int n = 0; n < N; ++n) {
            uint32_t t0 = G(s, r[n][0]);
            uint32_t t1 = G(s, Rol(r[n][1], 8));
            r[n][2] = Rol(r[n][2], 1) ^ (t0 + t1 + k0);
            r[n][3] = Ror(r[n][3] ^ (t0 + 2 * t1 + k1), 1);
            if (round != 0) {
                uint32_t a = r[n][0], b = r[n][1];
                r[n][0] = r[n][2];
                r[n][1] = r[n][3];
                r[n][2] = a;
                r[n][3] = b;
            }
        }
    }
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) r[n][i] ^= k[i];
}

}  // namespace

void ParseKeyString(const uint8_t chars[kKeyDigits], uint8_t key[16])
{
    std::memset(key, 0, 16);
    for (int p = 0; p < kKeyDigits && chars[p] != 0; ++p) {
        uint8_t digit = HexValue(chars[p]);
        key[p / 2] |= (p % 2 == 0) ? static_cast<uint8_t>(digit << 4) : digit;
    }
}

void ExpandKey(const uint8_t key[16], CipherState& state)
{
    const uint32_t m0 = LoadLe(key), m1 = LoadLe(key + 4);
    const uint32_t m2 = LoadLe(key + 8), m3 = LoadLe(key + 12);
    const uint32_t s0 = RsWordOf(key), s1 = (m2 | m3) == 0 ? 0 : RsWordOf(key + 8);

    if ((m2 | m3) == 0) {
        for (int i = 0; i < 20; ++i) {
            const uint32_t a = HFolded(2 * i, m0), b = Rol(HFolded(2 * i + 1, m1), 8);
            state.subkeys[2 * i] = a + b;
            state.subkeys[2 * i + 1] = Rol(a + 2 * b, 9);
        }
    } else {
        for (int i = 0; i < 20; ++i) {
            uint32_t a = HRepeated(static_cast<uint8_t>(2 * i), m0, m2);
            uint32_t b = Rol(HRepeated(static_cast<uint8_t>(2 * i + 1), m1, m3), 8);
            state.subkeys[2 * i] = a + b;
            state.subkeys[2 * i + 1] = Rol(a + 2 * b, 9);
        }
    }

    // g(X) = h(X, S1, S0): S0 enters first, S1 second.
    if (s1 == 0) {
        // Four entries per step: four q bytes are fetched and keyed as one
        // word, leaving one look-up and one store per entry.
        for (int c = 0; c < 4; ++c) {
            const uint8_t* qb = kQb[c]->data();
            const uint32_t k0 = Byte(s0, c) * 0x01010101u;
            uint32_t* t = state.tables[c];
            const uint32_t* mqq = kMdsQQ.t[c].data();
            for (int x = 0; x < 256; x += 4) {
                uint32_t u;
                std::memcpy(&u, qb + x, 4);
                u = LittleEndianWord(u) ^ k0;
                t[x] = mqq[u & 0xFF];
                t[x + 1] = mqq[(u >> 8) & 0xFF];
                t[x + 2] = mqq[(u >> 16) & 0xFF];
                t[x + 3] = mqq[u >> 24];
            }
        }
    } else {
        for (int c = 0; c < 4; ++c) {
            const twofish::ByteTable& qb = *kQb[c];
            const twofish::ByteTable& qa = *kQa[c];
            const uint8_t k0 = Byte(s0, c), k1 = Byte(s1, c);
            uint32_t* t = state.tables[c];
            for (int x = 0; x < 256; ++x) t[x] = kMdsQ.t[c][qa[qb[x] ^ k0] ^ k1];
        }
    }
    if (VectorBlocksAvailable()) MakeNibbleKeyTables(s0, s1, state.nibbles);
    state.keyed = true;
    std::memcpy(state.key, key, 16);
}

void SetKey(const uint8_t keyString[kKeyStringSize], CipherState& state)
{
    uint8_t key[16];
    ParseKeyString(keyString, key);
    // The tables would be rebuilt identically: nothing observable changes.
    if (!(state.keyed && std::memcmp(state.key, key, 16) == 0)) ExpandKey(key, state);
    // The scratch copy is a key too: nothing of it stays on the stack.
    SecureWipe(key, sizeof key);
}

void EncryptBlock(const CipherState& state, int32_t values[kBlockValues])
{
    EncryptValues<1>(state, values);
}

template <class T>
void EncryptBlocks(const CipherState& state, T* values, int32_t count)
{
    for (; count >= 5; count -= 5, values += 80) Encrypt<5>(state, values);
    for (; count >= 2; count -= 2, values += 32) Encrypt<2>(state, values);
    if (count == 1) Encrypt<1>(state, values);
}
template void EncryptBlocks(const CipherState&, int32_t*, int32_t);
template void EncryptBlocks(const CipherState&, uint8_t*, int32_t);

void DecryptBlock(const CipherState& state, uint32_t rounds, const int32_t in[kBlockValues],
                  int32_t out[kBlockValues])
{
    if (rounds > 16) rounds = 16;
    uint32_t r[1][4];
    for (int i = 0; i < 4; ++i) r[0][i] = LoadWordMasked(in + 4 * i);
    DecryptWords<1>(state, r, rounds);
    for (int i = 0; i < 4; ++i) StoreWord(r[0][i], out + 4 * i);
}

template <class T>
void DecryptBlocks(const CipherState& state, T* values, int32_t count)
{
    for (; count >= 5; count -= 5, values += 80) Decrypt<5>(state, values);
    for (; count >= 2; count -= 2, values += 32) Decrypt<2>(state, values);
    if (count == 1) Decrypt<1>(state, values);
}
template void DecryptBlocks(const CipherState&, int32_t*, int32_t);
template void DecryptBlocks(const CipherState&, uint8_t*, int32_t);

namespace {

// Sixteen blocks at a time in vectors where they run (and the state is
// keyed: the unkeyed state's tables are all zero, which the vector form
// does not reproduce); the rest where they stand, each run of consecutive
// blocks (a frame's) as one blocks call.
template <bool Encipher, class T>
void BlockList(const CipherState& state, T* const* blocks, int32_t count)
{
    if (state.keyed && VectorBlocksAvailable()) {
        for (; count >= 16; count -= 16, blocks += 16)
            Encipher ? EncryptSixteen(state, blocks) : DecryptSixteen(state, blocks);
        // Sixteen side by side cost about what eleven cost in the table form:
        // from there on, the free places work on a scratch block.
        if (count >= 11) {
            T scratch[kBlockValues] = {};
            T* sixteen[16];
            for (int32_t i = 0; i < 16; ++i) sixteen[i] = i < count ? blocks[i] : scratch;
            Encipher ? EncryptSixteen(state, sixteen) : DecryptSixteen(state, sixteen);
            return;
        }
    }
    for (int32_t i = 0; i < count;) {
        int32_t n = 1;
        while (i + n < count && blocks[i + n] == blocks[i] + kBlockValues * n) ++n;
        if (Encipher)
            EncryptBlocks(state, blocks[i], n);
        else
            DecryptBlocks(state, blocks[i], n);
        i += n;
    }
}

}  // namespace

template <class T>
void EncryptBlockList(const CipherState& state, T* const* blocks, int32_t count)
{
    BlockList<true>(state, blocks, count);
}
template void EncryptBlockList(const CipherState&, int32_t* const*, int32_t);
template void EncryptBlockList(const CipherState&, uint8_t* const*, int32_t);

template <class T>
void DecryptBlockList(const CipherState& state, T* const* blocks, int32_t count)
{
    BlockList<false>(state, blocks, count);
}
template void DecryptBlockList(const CipherState&, int32_t* const*, int32_t);
template void DecryptBlockList(const CipherState&, uint8_t* const*, int32_t);

void PutHexDigit(uint8_t keyString[kKeyStringSize], uint32_t value, int position)
{
    keyString[position] = static_cast<uint8_t>("0123456789ABCDEF"[value & 0xF]);
}

}  // namespace zeph
