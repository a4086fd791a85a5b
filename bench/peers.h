// SPDX-License-Identifier: BSD-2-Clause
// The other Twofish libraries, each behind the same two calls: a 128-bit
// key schedule and the encipherment of `blocks` consecutive 16-byte blocks
// in standard byte order with that library's fastest call for the shape.
// Each is a plain struct, so benchmarks bind to it without a virtual call.
#pragma once

#include <benchmark/benchmark.h>
#include <botan/block_cipher.h>
#include <crypto++/twofish.h>
#include <gcrypt.h>
#include <nettle/twofish.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace zeph::bench {

struct NettlePeer {
    static constexpr const char* kName = "nettle";
    twofish_ctx ctx{};
    void Key(const uint8_t key[16]) { twofish128_set_key(&ctx, key); }
    void Encrypt(uint8_t* bytes, size_t blocks) { twofish_encrypt(&ctx, 16 * blocks, bytes, bytes); }
};

struct GcryptPeer {
    static constexpr const char* kName = "libgcrypt";
    gcry_cipher_hd_t hd = nullptr;
    GcryptPeer()
    {
        if (!gcry_check_version(GCRYPT_VERSION)) throw std::runtime_error("libgcrypt version mismatch");
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        if (gcry_cipher_open(&hd, GCRY_CIPHER_TWOFISH128, GCRY_CIPHER_MODE_ECB, 0) != 0)
            throw std::runtime_error("libgcrypt: no Twofish");
    }
    ~GcryptPeer() { gcry_cipher_close(hd); }
    GcryptPeer(const GcryptPeer&) = delete;
    GcryptPeer& operator=(const GcryptPeer&) = delete;
    void Key(const uint8_t key[16]) { gcry_cipher_setkey(hd, key, 16); }
    // ECB over all blocks in one call (in place).
    void Encrypt(uint8_t* bytes, size_t blocks) { gcry_cipher_encrypt(hd, bytes, 16 * blocks, nullptr, 0); }
};

struct BotanPeer {
    static constexpr const char* kName = "botan";
    std::unique_ptr<Botan::BlockCipher> cipher = Botan::BlockCipher::create_or_throw("Twofish");
    void Key(const uint8_t key[16]) { cipher->set_key(key, 16); }
    void Encrypt(uint8_t* bytes, size_t blocks) { cipher->encrypt_n(bytes, bytes, blocks); }
};

struct CryptoppPeer {
    static constexpr const char* kName = "cryptopp";
    CryptoPP::Twofish::Encryption enc;
    void Key(const uint8_t key[16]) { enc.SetKey(key, 16); }
    void Encrypt(uint8_t* bytes, size_t blocks)
    {
        if (blocks == 1)
            enc.ProcessAndXorBlock(bytes, nullptr, bytes);
        else
            enc.AdvancedProcessBlocks(bytes, nullptr, bytes, 16 * blocks, 0);
    }
};

// No cipher at all: with Converting, what the conversion alone costs.
struct NoCipher {
    static constexpr const char* kName = "conversion-only";
    void Key(const uint8_t*) {}
    void Encrypt(uint8_t* bytes, size_t) { benchmark::DoNotOptimize(bytes); }
};

// The library's values (one int32 per byte, each 4-group most significant
// first) to standard block bytes and back: what any real use of a peer
// has to do around its call.
inline void ToStandard(const int32_t* values, uint8_t* bytes, size_t blocks)
{
    for (size_t i = 0; i < 16 * blocks; i += 4) {
        bytes[i] = static_cast<uint8_t>(values[i + 3]);
        bytes[i + 1] = static_cast<uint8_t>(values[i + 2]);
        bytes[i + 2] = static_cast<uint8_t>(values[i + 1]);
        bytes[i + 3] = static_cast<uint8_t>(values[i]);
    }
}

inline void FromStandard(const uint8_t* bytes, int32_t* values, size_t blocks)
{
    for (size_t i = 0; i < 16 * blocks; i += 4) {
        values[i] = bytes[i + 3];
        values[i + 1] = bytes[i + 2];
        values[i + 2] = bytes[i + 1];
        values[i + 3] = bytes[i];
    }
}

}  // namespace zeph::bench
