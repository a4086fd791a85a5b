// SPDX-License-Identifier: BSD-2-Clause
// ContentKey, KeyBlock and FileHeader; the version-3 unwrap.
#include "header/header.h"

#include <cstring>

#include "header/key_block.h"
#include "master_key.h"  // generated at configure time
#include "support/secure_wipe.h"

namespace zeph {
namespace {

RandomSource g_randomSource = nullptr;

constexpr uint8_t kMagic[4] = {0x5A, 0x45, 0x50, 0x48};        // "ZEPH"
constexpr uint8_t kTagVersion2[4] = {0x5A, 0x4F, 0x52, 0x41};  // "ZORA"
constexpr uint8_t kTagVersion3[4] = {0x56, 0x45, 0x52, 0x49};  // "VERI"

}  // namespace

void SetRandomSourceForTesting(RandomSource source) { g_randomSource = source; }

bool DrawContentKeyDigits(uint8_t digits[kContentKeyDigits])
{
    uint8_t bytes[kContentKeyDigits];
    const bool ok = (g_randomSource != nullptr ? g_randomSource : SystemRandom)(bytes, sizeof bytes);
    // The low nibble of a uniform byte is a uniform digit.
    for (int i = 0; i < kContentKeyDigits; ++i) digits[i] = bytes[i] & 0x0F;
    SecureWipe(bytes, sizeof bytes);
    return ok;
}

void MakeHeader(int version, const uint8_t digits[kContentKeyDigits], int32_t header[kHeaderValues],
                uint8_t* hostKeys, uint8_t keyString[kKeyStringSize], CipherState& state)
{
    for (int p = 0; p < kContentKeyDigits; ++p) PutHexDigit(keyString, digits[p], p);
    std::memcpy(hostKeys, keyString, kContentKeyDigits);

    int32_t block[kBlockValues] = {};
    PutKeyBytes(keyString, block);
    EncryptBlock(state, block);

    const uint8_t* tag = version == 3 ? kTagVersion3 : kTagVersion2;
    for (int i = 0; i < 4; ++i) {
        header[i] = kMagic[i];
        header[4 + i] = tag[i];
    }
    header[8] = 0;
    header[9] = version;
    for (int i = 0; i < kBlockValues; ++i) header[10 + i] = block[i];
    SecureWipe(block, sizeof block);
}

void Unwrap(uint8_t hostKeys[kHostKeysSize], uint8_t keyString[kKeyStringSize], CipherState& state)
{
    // All reads come from a private copy: bytes 16-19 are overwritten below.
    uint8_t copy[20];
    std::memcpy(copy, hostKeys, sizeof copy);
    std::memcpy(hostKeys + 16, copy + 4, 16);
    UnwrapKeyEncryptionKey(copy + 4, keyString, state);
    SecureWipe(copy, sizeof copy);
}

void UnwrapKeyEncryptionKey(const uint8_t wrapped[kBlockValues], uint8_t keyString[kKeyStringSize],
                            CipherState& state)
{
    int32_t block[kBlockValues];
    for (int i = 0; i < kBlockValues; ++i) block[i] = wrapped[i];
    PutMasterKey(keyString);
    SetKey(keyString, state);
    int32_t plain[kBlockValues];
    DecryptBlock(state, 16, block, plain);
    SpellKeyBytes(plain, keyString);
    SetKey(keyString, state);

    SecureWipe(block, sizeof block);
    SecureWipe(plain, sizeof plain);
}

void PutMasterKey(uint8_t keyString[kKeyStringSize])
{
    // The binary holds the key only masked; the pad is read through a
    // volatile so that the compiler cannot fold the two into the plain key.
    for (int i = 0; i < kKeyDigits; ++i) keyString[i] = kMaskedMasterKey[i] ^ kMasterKeyPad[i];
}

}  // namespace zeph
