// SPDX-License-Identifier: BSD-2-Clause
// File headers and their keys: the ContentKey of a new file, its KeyBlock
// and FileHeader, and the unwrap of a version-3 WrappedKeyBlock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/twofish.h"

namespace zeph {

inline constexpr int kContentKeyDigits = 16;
inline constexpr int kHeaderValues = 26;
inline constexpr int kHostKeysSize = 32;

// Draws the 16 digits (0-15 each) of a ContentKey, uniformly, from the
// random source; false if the source failed.
bool DrawContentKeyDigits(uint8_t digits[kContentKeyDigits]);

// The random source behind DrawContentKeyDigits: fills `out` with `size`
// bytes, false on failure. Production uses the system's cryptographic
// source; tests may install their own (nullptr restores the system's).
using RandomSource = bool (*)(uint8_t* out, size_t size);
void SetRandomSourceForTesting(RandomSource source);
bool SystemRandom(uint8_t* out, size_t size);

// Writes the ContentKey `digits` into keyString 0-15 and hostKeys 0-15,
// enciphers the KeyBlock under `state` as it stands, and writes the
// 26-value FileHeader of the mode (8: "VERI", version 3; else "ZORA", 2).
void MakeHeader(int32_t mode, const uint8_t digits[kContentKeyDigits], int32_t header[kHeaderValues],
                uint8_t* hostKeys, uint8_t keyString[kKeyStringSize], CipherState& state);

// Mode 8's unwrap: deciphers the WrappedKeyBlock in hostKeys 4-19 under the
// MasterKey, copies it to hostKeys 16-31, and leaves `state` keyed with
// the KeyEncryptionKey it carries (spelled in keyString 0-9).
void Unwrap(uint8_t hostKeys[kHostKeysSize], uint8_t keyString[kKeyStringSize], CipherState& state);

// Writes the build's MasterKey into keyString 0-9, character by character.
void PutMasterKey(uint8_t keyString[kKeyStringSize]);

// Clears key material so that the compiler cannot drop the stores.
void SecureWipe(void* p, size_t size);

}  // namespace zeph
