// SPDX-License-Identifier: BSD-2-Clause
// Twofish with a 128-bit key in its table-driven ("full keying") form, the
// key strings that name keys, and block encipherment over 16-value blocks.
//
// A block is 16 int32 values, one byte each. The cipher takes them as four
// words assembled most significant value first: W(k) = v(4k)<<24 | ... |
// v(4k+3). Those words are the standard's P0..P3, so in byte terms the
// bytes of each 4-byte group are reversed around standard Twofish.
#pragma once

#include <cstdint>

namespace zeph {

inline constexpr int kKeyStringSize = 20;
// Only this many characters of a key string count: 40 bits of key.
inline constexpr int kKeyDigits = 10;
inline constexpr int kBlockValues = 16;

// The key's part of g in its vector form (twofish_vector.h): for each byte
// of g's input, the two 4-bit tables at each of the two points where a key
// byte enters, each twice (once per 128-bit half of a vector).
struct alignas(32) NibbleKeyTables {
    uint8_t t[4][2][2][32];  // [input byte][key byte S0, S1][high, low nibble table]
};

struct CipherState {
    uint32_t subkeys[40];     // K0-K3 input whitening, K4-K7 output, K8-K39 rounds
    uint32_t tables[4][256];  // g(X) = T0[x0] ^ T1[x1] ^ T2[x2] ^ T3[x3]
    NibbleKeyTables nibbles;  // filled where the vector form is available
    // Bookkeeping beside the cipher itself: whether any key was set since
    // load, and which, so that re-keying with the key already in place can
    // skip rebuilding identical tables. The all-zero unkeyed state is not
    // the zero key's state, so the two are kept apart by `keyed`.
    bool keyed;
    uint8_t key[16];
};

// The 16 Twofish key bytes that a key string spells: at most its first 10
// characters, stopping at a zero byte; non-hex characters count as 0.
void ParseKeyString(const uint8_t chars[kKeyDigits], uint8_t key[16]);

// The standard 128-bit key schedule into `state` (any 16-byte key).
void ExpandKey(const uint8_t key[16], CipherState& state);

// Keys `state` from a key string, exactly as ExpandKey(ParseKeyString(...)).
void SetKey(const uint8_t keyString[kKeyStringSize], CipherState& state);

// Enciphers one block in place. Values are combined without masking, so a
// value outside 0-255 spills into the higher bytes of its word; afterwards
// every value is 0-255.
void EncryptBlock(const CipherState& state, int32_t values[kBlockValues]);

// Enciphers `count` consecutive blocks in place, each on its own (no
// chaining); the same as `count` EncryptBlock calls, but interleaved.
// Built for the library's int32 values and for bytes (uint8_t), one value
// per byte; on bytes it is the same cipher without widening or masking.
template <class T>
void EncryptBlocks(const CipherState& state, T* values, int32_t count);
extern template void EncryptBlocks(const CipherState&, int32_t*, int32_t);
extern template void EncryptBlocks(const CipherState&, uint8_t*, int32_t);

// Deciphers `in` with `rounds` rounds (clamped to 16) into `out`, reading
// only the low 8 bits of each value; `in` is not changed (in == out is
// allowed). With 16 rounds this is the exact inverse of EncryptBlock.
void DecryptBlock(const CipherState& state, uint32_t rounds, const int32_t in[kBlockValues],
                  int32_t out[kBlockValues]);

// Deciphers `count` consecutive blocks in place with 16 rounds, reading
// only the low 8 bits of each value; for int32 values and for bytes.
template <class T>
void DecryptBlocks(const CipherState& state, T* values, int32_t count);
extern template void DecryptBlocks(const CipherState&, int32_t*, int32_t);
extern template void DecryptBlocks(const CipherState&, uint8_t*, int32_t);

// Enciphers or deciphers `count` blocks in place, each at its own address
// (several frames' blocks in one call); the same as EncryptBlocks or
// DecryptBlocks on each, for int32 values and for bytes. Sixteen at a time
// side by side where the processor has the vector instructions for it.
template <class T>
void EncryptBlockList(const CipherState& state, T* const* blocks, int32_t count);
template <class T>
void DecryptBlockList(const CipherState& state, T* const* blocks, int32_t count);
extern template void EncryptBlockList(const CipherState&, int32_t* const*, int32_t);
extern template void EncryptBlockList(const CipherState&, uint8_t* const*, int32_t);
extern template void DecryptBlockList(const CipherState&, int32_t* const*, int32_t);
extern template void DecryptBlockList(const CipherState&, uint8_t* const*, int32_t);

// Stores the uppercase hex character of `value` (0-15) at keyString[position].
void PutHexDigit(uint8_t keyString[kKeyStringSize], uint32_t value, int position);

// The digit value of a key-string character: 0-9, a-f/A-F as 10-15, else 0.
constexpr uint8_t HexValue(uint8_t c)
{
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 0;
}

}  // namespace zeph
