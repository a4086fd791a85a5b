// SPDX-License-Identifier: BSD-2-Clause
// Header calls: the ContentKey, the KeyBlock and FileHeader, the version-3
// unwrap under the build's MasterKey, and the random source.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "entry/state.h"
#include "header/header.h"
#include "header/key_block.h"
#include "mpeg/encipher.h"
#include "support/keyed.h"
#if !defined(_WIN32)
#include "support/fresh_library.h"  // dlopen; the Windows host checks the state at load
#endif
#include "zeph/zeph.h"

namespace zeph {
namespace {

using test::KeyedBy;

using Header = std::array<int32_t, 26>;
using HostKeys = std::array<uint8_t, 32>;
using Block16 = std::array<int32_t, 16>;

// Replays a fixed sequence of random bytes through the test seam.
std::vector<uint8_t> g_draws;
size_t g_drawAt = 0;
bool ReplayDraws(uint8_t* out, size_t size)
{
    for (size_t i = 0; i < size; ++i) out[i] = g_draws.empty() ? 0 : g_draws[(g_drawAt++) % g_draws.size()];
    return true;
}
bool FailingSource(uint8_t*, size_t) { return false; }

class HeaderTest : public ::testing::Test {
protected:
    void SetUp() override { UseDraws({0x1F, 0x2E, 0x3D, 0x4C, 0x5B, 0x6A, 0x79, 0x88, 0x97, 0xA6, 0xB5, 0xC4,
                                      0xD3, 0xE2, 0xF1, 0x00}); }
    void TearDown() override { SetRandomSourceForTesting(nullptr); }
    static void UseDraws(std::vector<uint8_t> draws)
    {
        g_draws = std::move(draws);
        g_drawAt = 0;
        SetRandomSourceForTesting(ReplayDraws);
    }
    // The ContentKey those draws give: the low nibble of each byte.
    static constexpr char kDrawnKey[] = "FEDCBA9876543210";
};

// The KeyBlock of a key string: eleven zeros and the five bytes it spells.
Block16 KeyBlockOf(const std::string& key)
{
    Block16 b{};
    PutKeyBytes(reinterpret_cast<const uint8_t*>(key.c_str()), b.data());
    return b;
}

// The conversion every KeyBlock goes through, both ways, against answers
// worked out by hand from the hex digits.
TEST(KeyBlock, KeyBytesAndTheirCharacters)
{
    struct Case {
        const char* chars;  // ten characters in
        std::array<int32_t, 5> bytes;
        const char* spelled;  // the ten characters the bytes spell back
    };
    const Case cases[] = {
        {"0A1B2C3D4E", {0x0A, 0x1B, 0x2C, 0x3D, 0x4E}, "0A1B2C3D4E"},
        {"c0ffee1234", {0xC0, 0xFF, 0xEE, 0x12, 0x34}, "C0FFEE1234"},
        {"FFFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "FFFFFFFFFF"},
        {"0000000000", {0, 0, 0, 0, 0}, "0000000000"},
        {"G1z-10 abc", {0x01, 0x00, 0x10, 0x0A, 0xBC}, "0100100ABC"},  // not hex: 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chars);
        Block16 block;
        block.fill(0x77);
        PutKeyBytes(reinterpret_cast<const uint8_t*>(c.chars), block.data());
        for (int i = 0; i < 11; ++i) EXPECT_EQ(block[i], 0x77) << "padding " << i;
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), block.begin() + 11));
        uint8_t ks[kKeyStringSize];
        std::memset(ks, 0x55, sizeof ks);
        SpellKeyBytes(block.data(), ks);
        EXPECT_EQ(std::string(ks, ks + 10), c.spelled);
        for (int i = 10; i < kKeyStringSize; ++i) EXPECT_EQ(ks[i], 0x55) << "key string " << i;
    }
}

Block16 KeyBlockField(const Header& h)
{
    Block16 b{};
    std::copy(h.begin() + 10, h.end(), b.begin());
    return b;
}

void ExpectHeaderForm(const Header& h, int version)
{
    const std::array<int32_t, 10> want2 = {0x5A, 0x45, 0x50, 0x48, 0x5A, 0x4F, 0x52, 0x41, 0, 2};
    const std::array<int32_t, 10> want3 = {0x5A, 0x45, 0x50, 0x48, 0x56, 0x45, 0x52, 0x49, 0, 3};
    EXPECT_TRUE(std::equal(h.begin(), h.begin() + 10, (version == 2 ? want2 : want3).begin()));
    for (int32_t v : h) EXPECT_TRUE(v >= 0 && v <= 255);
}

std::string ContentKeyOf(const HostKeys& k) { return std::string(k.begin(), k.begin() + 16); }

TEST_F(HeaderTest, VersionTwoModesAgreeAndLeaveUpperHostKeys)
{
    uint8_t setKey[32] = "0A1B2C3D4E";
    ASSERT_EQ(EncodeToZeph(99, nullptr, 0, nullptr, setKey), -1);
    std::vector<Header> headers;
    for (int32_t mode : {0, 2, 4}) {
        UseDraws(g_draws);
        Header h{};
        HostKeys k;
        k.fill(0xA5);
        ASSERT_EQ(EncodeToZeph(mode, h.data(), 0, nullptr, k.data()), 1);
        ExpectHeaderForm(h, 2);
        EXPECT_EQ(ContentKeyOf(k), kDrawnKey);
        for (int i = 16; i < 32; ++i) EXPECT_EQ(k[i], 0xA5);
        // KeyString 0-15 hold the ContentKey; the cipher is left as it was.
        EXPECT_EQ(std::string(g_keyString, g_keyString + 16), kDrawnKey);
        const CipherState kek = KeyedBy("0A1B2C3D4E");
        EXPECT_EQ(std::memcmp(g_cipherState.tables, kek.tables, sizeof kek.tables), 0);
        headers.push_back(h);
    }
    EXPECT_EQ(headers[0], headers[1]);
    EXPECT_EQ(headers[0], headers[2]);

    // The KeyBlock is enciphered under the key of the last chunk call and
    // deciphers back to eleven zeros and the ContentKey's five bytes.
    Block16 want = KeyBlockOf(kDrawnKey);
    const CipherState kek = KeyedBy("0A1B2C3D4E");
    EncryptBlock(kek, want.data());
    EXPECT_EQ(KeyBlockField(headers[0]), want);
    Block16 back{};
    const Block16 field = KeyBlockField(headers[0]);
    DecryptBlock(kek, 16, field.data(), back.data());
    EXPECT_EQ(back, KeyBlockOf(kDrawnKey));
}

#if !defined(_WIN32)
TEST(HeaderAfterLoad, KeyBlockUnderTheUnkeyedState)
{
    test::FreshLibrary lib;
    Header h{};
    HostKeys k{};
    ASSERT_EQ(lib(0, h.data(), 0, nullptr, k.data()), 1);
    ExpectHeaderForm(h, 2);
    Block16 want = KeyBlockOf(ContentKeyOf(k));
    const CipherState unkeyed{};
    EncryptBlock(unkeyed, want.data());
    EXPECT_EQ(KeyBlockField(h), want);
}
#endif

// A WrappedKeyBlock for key-encryption key bytes `kek` (ten hex digits),
// with arbitrary first eleven bytes, enciphered under the MasterKey.
std::array<uint8_t, 16> Wrap(const std::string& kek, uint8_t filler)
{
    Block16 b = KeyBlockOf(kek);
    for (int i = 0; i < 11; ++i) b[i] = static_cast<int32_t>((filler * 31 + i * 17) & 0xFF);
    EncryptBlock(KeyedBy(ZEPH_TEST_MASTER_KEY), b.data());
    std::array<uint8_t, 16> out{};
    for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(b[i]);
    return out;
}

TEST_F(HeaderTest, VersionThreeUnwrapsTheKeyEncryptionKey)
{
    const std::string kek = "C0FFEE1234";
    std::vector<std::pair<Header, HostKeys>> results;
    for (uint8_t variant = 0; variant < 3; ++variant) {
        UseDraws(g_draws);
        HostKeys k{};
        // Bytes 0-3 differ each time and play no part; so do the wrapped
        // block's first eleven bytes.
        for (int i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(variant * 50 + i);
        const auto wrapped = Wrap(kek, variant);
        std::copy(wrapped.begin(), wrapped.end(), k.begin() + 4);
        const HostKeys entry = k;
        Header h{};
        ASSERT_EQ(EncodeToZeph(8, h.data(), 0, nullptr, k.data()), 1);
        ExpectHeaderForm(h, 3);
        EXPECT_TRUE(std::equal(k.begin() + 16, k.end(), entry.begin() + 4)) << "copy of the wrapped block";
        EXPECT_EQ(ContentKeyOf(k), kDrawnKey);

        // The cipher holds the key-encryption key; the KeyBlock is under it.
        const CipherState kekState = KeyedBy(kek);
        EXPECT_EQ(std::memcmp(g_cipherState.tables, kekState.tables, sizeof kekState.tables), 0);
        Block16 back{};
        const Block16 field = KeyBlockField(h);
        DecryptBlock(kekState, 16, field.data(), back.data());
        EXPECT_EQ(back, KeyBlockOf(kDrawnKey));
        results.emplace_back(h, k);
    }
    // Different first eleven bytes of the wrapped block, same header.
    EXPECT_EQ(results[0].first, results[1].first);
    EXPECT_EQ(results[0].first, results[2].first);

    // A mode-1 chunk call now enciphers under the ContentKey.
    std::vector<int32_t> frames(2 * 417);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<int32_t>(i % 200);
    for (size_t at : {size_t{0}, size_t{417}}) {
        frames[at] = 0xFF;
        frames[at + 1] = 0xFB;
        frames[at + 2] = 0x90;
    }
    auto want = frames;
    EncipherFrames(KeyedBy(kDrawnKey), want.data(), static_cast<int32_t>(want.size()));
    ASSERT_EQ(EncodeToZeph(1, nullptr, static_cast<int32_t>(frames.size()), frames.data(), nullptr), 834);
    EXPECT_EQ(frames, want);
}

TEST_F(HeaderTest, FailingRandomSourceChangesNothing)
{
    uint8_t setKey[32] = "0A1B2C3D4E";
    ASSERT_EQ(EncodeToZeph(99, nullptr, 0, nullptr, setKey), -1);
    const std::vector<uint8_t> keyBefore(g_keyString, g_keyString + kKeyStringSize);
    const CipherState stateBefore = g_cipherState;
    SetRandomSourceForTesting(FailingSource);
    for (int32_t mode : {0, 2, 4, 8}) {
        Header h{};
        HostKeys k;
        k.fill(0x11);
        EXPECT_EQ(EncodeToZeph(mode, h.data(), 0, nullptr, k.data()), 0);
        for (int32_t v : h) EXPECT_EQ(v, 0);
        for (uint8_t b : k) EXPECT_EQ(b, 0x11);
        EXPECT_TRUE(std::equal(keyBefore.begin(), keyBefore.end(), g_keyString));
        EXPECT_EQ(std::memcmp(&g_cipherState, &stateBefore, sizeof stateBefore), 0);
    }
}

TEST(ContentKey, FreshAndUniformFromTheSystemSource)
{
    // Two calls in the same second differ.
    Header h1{}, h2{};
    HostKeys k1{}, k2{};
    ASSERT_EQ(EncodeToZeph(0, h1.data(), 0, nullptr, k1.data()), 1);
    ASSERT_EQ(EncodeToZeph(0, h2.data(), 0, nullptr, k2.data()), 1);
    EXPECT_NE(ContentKeyOf(k1), ContentKeyOf(k2));

    // Every character position sees every digit about equally often. The
    // bounds are some six standard deviations wide.
    constexpr int kDraws = 4000;
    int counts[16][16] = {};
    for (int n = 0; n < kDraws; ++n) {
        Header h{};
        HostKeys k{};
        ASSERT_EQ(EncodeToZeph(n % 2 == 0 ? 2 : 4, h.data(), 0, nullptr, k.data()), 1);
        for (int p = 0; p < 16; ++p) {
            const char c = static_cast<char>(k[p]);
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
            ++counts[p][HexValue(static_cast<uint8_t>(c))];
        }
    }
    for (int p = 0; p < 16; ++p)
        for (int d = 0; d < 16; ++d) {
            EXPECT_GT(counts[p][d], 165) << "position " << p << " digit " << d;
            EXPECT_LT(counts[p][d], 335) << "position " << p << " digit " << d;
        }
}

TEST(MasterKey, NoPlainCopyInTheLibrary)
{
    std::ifstream in(ZEPH_TEST_LIBRARY, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), 1000u);
    // The hex alphabet that key strings are written with holds every run of
    // ascending digits (a key such as 0123456789): it is not a copy of the key.
    const std::string alphabet = "0123456789ABCDEF";
    for (size_t at = image.find(alphabet); at != std::string::npos; at = image.find(alphabet, at))
        image.replace(at, alphabet.size(), alphabet.size(), '\0');
    const std::string key = ZEPH_TEST_MASTER_KEY;
    const Block16 block = KeyBlockOf(key);
    const std::string bytes(block.begin() + 11, block.end());
    EXPECT_EQ(image.find(key), std::string::npos) << "the key's characters";
    EXPECT_EQ(image.find(bytes), std::string::npos) << "the key's bytes";
    // Both forms of the key are what the unwrap writes at run time.
    uint8_t ks[kKeyStringSize] = {};
    PutMasterKey(ks);
    EXPECT_EQ(std::string(ks, ks + 10), key);
}

}  // namespace
}  // namespace zeph
