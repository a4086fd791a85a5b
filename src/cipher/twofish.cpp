// Twofish key schedule and block cipher over the library's 16-value blocks.
#include "cipher/twofish.h"

#include <cstring>

#include "cipher/tables.h"

namespace zeph {
namespace {

using twofish::kMdsQ;
using twofish::kQ0;
using twofish::kQ1;

constexpr uint32_t Rol(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }
constexpr uint32_t Ror(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
constexpr uint8_t Byte(uint32_t w, int i) { return static_cast<uint8_t>(w >> (8 * i)); }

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

// h(X, L0, L1) for X = x repeated in every byte (all the key schedule needs).
constexpr uint32_t HRepeated(uint8_t x, uint32_t l0, uint32_t l1)
{
    uint32_t z = 0;
    for (int c = 0; c < 4; ++c) z ^= kMdsQ.t[c][(*kQa[c])[(*kQb[c])[x] ^ Byte(l1, c)] ^ Byte(l0, c)];
    return z;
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

inline uint32_t G(const CipherState& s, uint32_t x)
{
    return s.tables[0][Byte(x, 0)] ^ s.tables[1][Byte(x, 1)] ^ s.tables[2][Byte(x, 2)] ^
           s.tables[3][Byte(x, 3)];
}

// N blocks enciphered side by side: each round's table look-ups of the
// different blocks are independent, so they overlap in the pipeline.
template <int N>
inline void EncryptWords(const CipherState& s, uint32_t r[N][4])
{
    const uint32_t* k = s.subkeys;
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) r[n][i] ^= k[i];
    for (int round = 0; round < 16; round += 2) {
        const uint32_t k0 = k[2 * round + 8], k1 = k[2 * round + 9];
        const uint32_t k2 = k[2 * round + 10], k3 = k[2 * round + 11];
        // Two rounds per step with the halves' roles exchanged instead of
        // the words themselves.
        for (int n = 0; n < N; ++n) {
            uint32_t t0 = G(s, r[n][0]);
            uint32_t t1 = G(s, Rol(r[n][1], 8));
            r[n][2] = Ror(r[n][2] ^ (t0 + t1 + k0), 1);
            r[n][3] = Rol(r[n][3], 1) ^ (t0 + 2 * t1 + k1);
        }
        for (int n = 0; n < N; ++n) {
            uint32_t t0 = G(s, r[n][2]);
            uint32_t t1 = G(s, Rol(r[n][3], 8));
            r[n][0] = Ror(r[n][0] ^ (t0 + t1 + k2), 1);
            r[n][1] = Rol(r[n][1], 1) ^ (t0 + 2 * t1 + k3);
        }
    }
    // After an even number of rounds the halves stand exchanged, which is
    // the standard's output order (no exchange after the last round).
    for (int n = 0; n < N; ++n) {
        uint32_t c0 = r[n][2] ^ k[4], c1 = r[n][3] ^ k[5];
        uint32_t c2 = r[n][0] ^ k[6], c3 = r[n][1] ^ k[7];
        r[n][0] = c0;
        r[n][1] = c1;
        r[n][2] = c2;
        r[n][3] = c3;
    }
}

template <int N>
inline void EncryptValues(const CipherState& s, int32_t* values)
{
    uint32_t r[N][4];
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) r[n][i] = LoadWord(values + 16 * n + 4 * i);
    EncryptWords<N>(s, r);
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) StoreWord(r[n][i], values + 16 * n + 4 * i);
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
    const uint32_t s0 = twofish::RsWord(key), s1 = twofish::RsWord(key + 8);

    for (int i = 0; i < 20; ++i) {
        uint32_t a = HRepeated(static_cast<uint8_t>(2 * i), m0, m2);
        uint32_t b = Rol(HRepeated(static_cast<uint8_t>(2 * i + 1), m1, m3), 8);
        state.subkeys[2 * i] = a + b;
        state.subkeys[2 * i + 1] = Rol(a + 2 * b, 9);
    }

    // g(X) = h(X, S1, S0): S0 enters first, S1 second.
    if (s1 == 0) {
        for (int c = 0; c < 4; ++c) {
            const twofish::ByteTable& qb = *kQb[c];
            const uint8_t k0 = Byte(s0, c);
            uint32_t* t = state.tables[c];
            const uint32_t* mqq = kMdsQQ.t[c].data();
            for (int x = 0; x < 256; ++x) t[x] = mqq[qb[x] ^ k0];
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
    state.keyed = true;
    std::memcpy(state.key, key, 16);
}

void SetKey(const uint8_t keyString[kKeyStringSize], CipherState& state)
{
    uint8_t key[16];
    ParseKeyString(keyString, key);
    // The tables would be rebuilt identically: nothing observable changes.
    if (!(state.keyed && std::memcmp(state.key, key, 16) == 0)) ExpandKey(key, state);
}

void EncryptBlock(const CipherState& state, int32_t values[kBlockValues])
{
    EncryptValues<1>(state, values);
}

void EncryptBlocks(const CipherState& state, int32_t* values, int32_t count)
{
    for (; count >= 5; count -= 5, values += 80) EncryptValues<5>(state, values);
    if (count >= 2) {
        EncryptValues<2>(state, values);
        count -= 2;
        values += 32;
    }
    if (count >= 2) {
        EncryptValues<2>(state, values);
        count -= 2;
        values += 32;
    }
    if (count == 1) EncryptValues<1>(state, values);
}

void DecryptBlock(const CipherState& state, uint32_t rounds, const int32_t in[kBlockValues],
                  int32_t out[kBlockValues])
{
    if (rounds > 16) rounds = 16;
    uint32_t r[1][4];
    for (int i = 0; i < 4; ++i) r[0][i] = LoadWordMasked(in + 4 * i);
    DecryptWords<1>(state, r, rounds);
    for (int i = 0; i < 4; ++i) StoreWord(r[0][i], out + 4 * i);
}

void DecryptBlocks(const CipherState& state, int32_t* values, int32_t count)
{
    for (int32_t b = 0; b < count; ++b) DecryptBlock(state, 16, values + 16 * b, values + 16 * b);
}

void PutHexDigit(uint8_t keyString[kKeyStringSize], uint32_t value, int position)
{
    keyString[position] = static_cast<uint8_t>("0123456789ABCDEF"[value & 0xF]);
}

}  // namespace zeph
