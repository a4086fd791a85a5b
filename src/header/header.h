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
// 26-value FileHeader of `version`: 3 ("VERI", the KeyBlock under an
// unwrapped key) or 2 ("ZORA").
void MakeHeader(int version, const uint8_t digits[kContentKeyDigits], int32_t header[kHeaderValues],
                uint8_t* hostKeys, uint8_t keyString[kKeyStringSize], CipherState& state);

// The version-3 header call's unwrap: copies the WrappedKeyBlock in
// hostKeys 4-19 to hostKeys 16-31 and unwraps it as below.
void Unwrap(uint8_t hostKeys[kHostKeysSize], uint8_t keyString[kKeyStringSize], CipherState& state);

// Deciphers a WrappedKeyBlock under the MasterKey and leaves `state` keyed
// with the KeyEncryptionKey it carries, spelled in keyString 0-9. Hosts
// that open version-3 files call this directly.
void UnwrapKeyEncryptionKey(const uint8_t wrapped[kBlockValues], uint8_t keyString[kKeyStringSize],
                            CipherState& state);

// Writes the build's MasterKey into keyString 0-9, character by character.
void PutMasterKey(uint8_t keyString[kKeyStringSize]);

}  // namespace zeph
