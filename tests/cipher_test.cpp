// SPDX-License-Identifier: BSD-2-Clause
// Twofish: fixed tables, key strings, known answers, and agreement with an
// independent implementation.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <nettle/twofish.h>  // the differential test's reference; not built for Windows
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cipher/tables.h"
#include "cipher/twofish.h"
#include "cipher/twofish_vector.h"
#include "support/keyed.h"
#include "support/roads.h"
#include "support/test_util.h"
#include "support/twofish_answers.h"

namespace zeph {
namespace {

using test::KeyedBy;

using test::Block;
using test::Hex;

TEST(TwofishTables, MatchPublishedEntries)
{
    // First entries of q0 and q1 as published, and permutations overall.
    EXPECT_EQ((std::array<int, 4>{0xA9, 0x67, 0xB3, 0xE8}),
              (std::array<int, 4>{twofish::kQ0[0], twofish::kQ0[1], twofish::kQ0[2], twofish::kQ0[3]}));
    EXPECT_EQ((std::array<int, 4>{0x75, 0xF3, 0xC6, 0xF4}),
              (std::array<int, 4>{twofish::kQ1[0], twofish::kQ1[1], twofish::kQ1[2], twofish::kQ1[3]}));
    for (const auto* q : {&twofish::kQ0, &twofish::kQ1}) {
        std::array<bool, 256> seen{};
        for (uint8_t v : *q) seen[v] = true;
        for (bool s : seen) EXPECT_TRUE(s);
    }
    // MDS row 0 times (1, 0, 0, 0) and a known product in each field.
    EXPECT_EQ(twofish::MdsColumn(0, 1), 0xEFEF5B01u);
    EXPECT_EQ(twofish::GfMul(0x02, 0x80, twofish::kMdsPoly), 0x69);
    EXPECT_EQ(twofish::GfMul(0x02, 0x80, twofish::kRsPoly), 0x4D);
}

std::array<int32_t, 16> Encrypted(const CipherState& s, std::array<int32_t, 16> b)
{
    EncryptBlock(s, b.data());
    return b;
}

constexpr const char* kCounting = "00010203 04050607 08090A0B 0C0D0E0F";

// The counting block under key string 0123456789 with only the first
// `rounds` rounds between the two whitenings, as DecryptBlock's `rounds`
// undoes them. Computed from nettle's subkeys and key-dependent tables with
// the round as the Twofish paper gives it (ReducedRoundsAgreeWithNettle
// recomputes every entry); 16 rounds is the full cipher.
constexpr const test::TwofishAnswer& kDigits = test::kTwofishAnswers[1];
static_assert(std::string_view(kDigits.key) == "0123456789" && std::string_view(kDigits.plain) == kCounting);
constexpr const char* kDigitsCipher = kDigits.cipher;
constexpr std::pair<uint32_t, const char*> kReducedRounds[] = {
    {0, "1376AA3E E92FEE83 AB097AB7 53D013D9"},  {1, "1376AA3E E92FEE83 8236731E 38AF153C"},
    {2, "12DABDE6 DD5BC5E1 DC6CDD3C 408143C5"},  {8, "FECB2598 5D944F73 90061C00 084E0187"},
    {15, "7333E860 BBB19526 1A741B51 D7952F65"}, {16, kDigitsCipher},
};

TEST(Twofish, KnownAnswers)
{
    for (const test::TwofishAnswer& a : test::kTwofishAnswers) {
        SCOPED_TRACE(a.name);
        const CipherState state = a.key != nullptr ? KeyedBy(a.key) : CipherState{};
        // Twice, to catch a key state damaged by the first use.
        for (int run = 0; run < 2; ++run) EXPECT_EQ(Encrypted(state, Block(a.plain)), Block(a.cipher));
        std::array<int32_t, 16> back{};
        const auto ct = Block(a.cipher);
        DecryptBlock(state, 16, ct.data(), back.data());
        EXPECT_EQ(back, Block(a.plain));
    }
}

TEST(Twofish, StandardChainedKnownAnswers)
{
    // Start from a zero key and block; each ciphertext becomes the next
    // plaintext and the previous plaintext the next key. Standard byte order.
    const std::pair<int, const char*> expected[] = {
        {1, "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
        {2, "D491DB16E7B1C39E86CB086B789F5419"},
        {3, "019F9809DE1711858FAAC3A3BA20FBC3"},
        {49, "5D9D4EEFFA9151575524F115815A12E0"},
    };
    std::array<uint8_t, 16> key{}, plain{};
    size_t next = 0;
    for (int i = 1; i <= 49; ++i) {
        CipherState s{};
        ExpandKey(key.data(), s);
        auto values = test::FromStandardBytes(plain.data());
        EncryptBlock(s, values.data());
        const auto cipher = test::ToStandardBytes(values.data());
        if (next < std::size(expected) && expected[next].first == i) {
            const auto want = Hex(expected[next].second);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), cipher.begin())) << "I=" << i;
            ++next;
        }
        key = plain;
        plain = cipher;
    }
    EXPECT_EQ(next, std::size(expected));
}

TEST(KeyString, ParsesAsDocumented)
{
    struct Case {
        const char* chars;  // up to 20 bytes, '|' stands for a zero byte
        const char* key;    // the 16 key bytes
    };
    const Case cases[] = {
        {"0123456789", "01234567 89000000 00000000 00000000"},
        {"0123456789ABCDEF", "01234567 89000000 00000000 00000000"},
        {"012345678", "01234567 80000000 00000000 00000000"},
        {"01234G6789", "01234067 89000000 00000000 00000000"},
        {"", "00000000 00000000 00000000 00000000"},
        {"012|456789", "01200000 00000000 00000000 00000000"},
        {"abcdef0123", "ABCDEF01 23000000 00000000 00000000"},
        {"ABCDEF0123", "ABCDEF01 23000000 00000000 00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chars);
        uint8_t chars[kKeyStringSize] = {};
        for (size_t i = 0; i < std::strlen(c.chars); ++i) chars[i] = c.chars[i] == '|' ? 0 : c.chars[i];
        uint8_t key[16];
        ParseKeyString(chars, key);
        const auto want = Hex(c.key);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), key));
    }
}

TEST(KeyString, EquivalentStringsGiveIdenticalStates)
{
    // The whole keyed state, not a sample of it.
    const std::pair<const char*, const char*> same[] = {
        {"0123456789ABCDEF", "0123456789"},
        {"abcdef0123", "ABCDEF0123"},
        {"01234G6789", "0123406789"},
    };
    for (auto [a, b] : same) {
        CipherState sa = KeyedBy(a), sb = KeyedBy(b);
        EXPECT_EQ(std::memcmp(&sa, &sb, sizeof sa), 0) << a << " vs " << b;
    }
    // A re-key with the same key keeps the state; a different key replaces it.
    CipherState s = KeyedBy("0123456789");
    const CipherState before = s;
    uint8_t ks[kKeyStringSize] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    SetKey(ks, s);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
    ks[9] = '8';
    SetKey(ks, s);
    EXPECT_NE(std::memcmp(s.tables, before.tables, sizeof s.tables), 0);
}

TEST(KeyString, ZeroKeyIsNotTheUnkeyedState)
{
    CipherState s{};
    uint8_t empty[kKeyStringSize] = {};
    SetKey(empty, s);  // keys with the all-zero key, although the key "equals" zero
    EXPECT_EQ(Encrypted(s, Block("00000000000000000000000000000000")),
              Block("5C9F589F 322C12F6 2FECBFB6 5AC3E82A"));
}

TEST(KeyString, PutHexDigitWritesUppercase)
{
    uint8_t ks[kKeyStringSize] = {};
    for (uint32_t v = 0; v < 16; ++v) PutHexDigit(ks, v, static_cast<int>(v));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ks), 16), "0123456789ABCDEF");
    EXPECT_EQ(ks[16], 0);
}

TEST(Twofish, DecryptRoundsClampAndMasking)
{
    const CipherState s = KeyedBy("0123456789");
    const auto ct = Block(kDigitsCipher);
    std::array<int32_t, 16> a{}, b{};
    DecryptBlock(s, 16, ct.data(), a.data());
    EXPECT_EQ(a, Block(kCounting));
    // More than 16 rounds are 16.
    for (uint32_t rounds : {17u, 20u, 0x80000000u, 0xFFFFFFFFu}) {
        std::array<int32_t, 16> c{};
        DecryptBlock(s, rounds, ct.data(), c.data());
        EXPECT_EQ(c, Block(kCounting)) << rounds << " rounds";
    }

    // Decipherment reads only the low 8 bits, and leaves its input alone.
    auto wide = ct;
    for (auto& v : wide) v |= 0x100;
    const auto wideCopy = wide;
    DecryptBlock(s, 16, wide.data(), b.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(wide, wideCopy);

    // Encipherment does not mask: 0x1FF spills into its word.
    auto p = Block("00010203 04050607 08090A0B 0C0D0E0F");
    auto spilled = p;
    spilled[3] = 0x1FF;
    auto plainFF = p;
    plainFF[3] = 0xFF;
    EXPECT_NE(Encrypted(s, spilled), Encrypted(s, plainFF));
    for (int32_t v : Encrypted(s, spilled)) EXPECT_TRUE(v >= 0 && v <= 255);
}

TEST(Twofish, DecryptFewerRoundsUndoesOnlyThose)
{
    // 0 rounds are the two whitenings alone; 16 the whole cipher.
    const CipherState s = KeyedBy("0123456789");
    for (const auto& [rounds, cipher] : kReducedRounds) {
        const auto in = Block(cipher);
        std::array<int32_t, 16> out{};
        DecryptBlock(s, rounds, in.data(), out.data());
        EXPECT_EQ(out, Block(kCounting)) << rounds << " rounds";
    }
}

#if !defined(_WIN32)
// `rounds` rounds of Twofish between the whitenings, from nettle's subkeys
// and key-dependent tables (g(X) = S0[x0] ^ S1[x1] ^ S2[x2] ^ S3[x3]), the
// halves not swapped after the last round, as the Twofish paper writes it.
std::array<uint32_t, 4> NettleRounds(const twofish_ctx& c, std::array<uint32_t, 4> r, uint32_t rounds)
{
    const auto rol = [](uint32_t x, int n) { return x << n | x >> (32 - n); };
    const auto g = [&c](uint32_t x) {
        return c.s_box[0][x & 0xFF] ^ c.s_box[1][(x >> 8) & 0xFF] ^ c.s_box[2][(x >> 16) & 0xFF] ^
               c.s_box[3][x >> 24];
    };
    for (int i = 0; i < 4; ++i) r[i] ^= c.keys[i];
    for (uint32_t round = 0; round < rounds; ++round) {
        const uint32_t t0 = g(r[0]), t1 = g(rol(r[1], 8));
        r[2] = rol(r[2] ^ (t0 + t1 + c.keys[2 * round + 8]), 31);
        r[3] = rol(r[3], 1) ^ (t0 + 2 * t1 + c.keys[2 * round + 9]);
        if (round + 1 != rounds) std::swap(r[0], r[2]), std::swap(r[1], r[3]);
    }
    for (int i = 0; i < 4; ++i) r[i] ^= c.keys[4 + i];
    return r;
}

// Values as the four words the library assembles (most significant first)
// and back.
std::array<uint32_t, 4> WordsOf(const std::array<int32_t, 16>& v)
{
    std::array<uint32_t, 4> w{};
    for (int i = 0; i < 16; ++i) w[i / 4] |= static_cast<uint32_t>(v[i]) << (24 - 8 * (i % 4));
    return w;
}
std::array<int32_t, 16> ValuesOf(const std::array<uint32_t, 4>& w)
{
    std::array<int32_t, 16> v{};
    for (int i = 0; i < 16; ++i) v[i] = static_cast<int32_t>((w[i / 4] >> (24 - 8 * (i % 4))) & 0xFF);
    return v;
}

TEST(Twofish, ReducedRoundsAgreeWithNettle)
{
    // The table of answers above, recomputed.
    const uint8_t digitsKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89};
    twofish_ctx ref;
    twofish_set_key(&ref, 16, digitsKey);
    for (const auto& [rounds, cipher] : kReducedRounds)
        EXPECT_EQ(ValuesOf(NettleRounds(ref, WordsOf(Block(kCounting)), rounds)), Block(cipher))
            << rounds << " rounds";

    // Every round count on random keys and blocks; at 16 rounds the
    // reference is nettle's own cipher.
    std::mt19937 rng(20261224);
    for (int k = 0; k < 20; ++k) {
        uint8_t key[16];
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        twofish_set_key(&ref, 16, key);
        CipherState s{};
        ExpandKey(key, s);
        std::array<int32_t, 16> plain{};
        for (auto& v : plain) v = static_cast<int32_t>(rng() & 0xFF);
        for (uint32_t rounds = 0; rounds <= 16; ++rounds) {
            const auto cipher = ValuesOf(NettleRounds(ref, WordsOf(plain), rounds));
            std::array<int32_t, 16> back{};
            DecryptBlock(s, rounds, cipher.data(), back.data());
            EXPECT_EQ(back, plain) << "key " << k << ", " << rounds << " rounds";
        }
        const auto bytes = test::ToStandardBytes(plain.data());
        uint8_t full[16];
        twofish_encrypt(&ref, 16, full, bytes.data());
        EXPECT_EQ(ValuesOf(NettleRounds(ref, WordsOf(plain), 16)), test::FromStandardBytes(full));
    }
}

// The block calls on both roads: the library's int32 values and bytes.
template <class T>
class TwofishBlocks : public ::testing::Test {
};
TYPED_TEST_SUITE(TwofishBlocks, test::Roads, test::RoadNames);

TYPED_TEST(TwofishBlocks, AgreeWithNettle)
{
    using T = TypeParam;
    std::mt19937 rng(20261222);
    for (int k = 0; k < 300; ++k) {
        // Half the keys as key strings spell them (5 bytes), half full.
        uint8_t key[16] = {};
        const int keyBytes = k % 2 == 0 ? 5 : 16;
        for (int i = 0; i < keyBytes; ++i) key[i] = static_cast<uint8_t>(rng());
        CipherState s{};
        ExpandKey(key, s);
        twofish_ctx ref;
        twofish_set_key(&ref, 16, key);

        T blocks[5 * 16];
        for (auto& v : blocks) v = static_cast<T>(rng() & 0xFF);
        int32_t single[5 * 16];
        std::copy(std::begin(blocks), std::end(blocks), single);
        const int32_t plain0 = single[0];
        const int count = 1 + k % 5;
        EncryptBlocks(s, blocks, count);
        for (int b = 0; b < count; ++b) {
            auto bytes = test::ToStandardBytes(single + 16 * b);
            uint8_t want[16];
            twofish_encrypt(&ref, 16, want, bytes.data());
            std::array<int32_t, 16> mine{};
            std::copy(blocks + 16 * b, blocks + 16 * b + 16, mine.begin());
            EXPECT_EQ(mine, test::FromStandardBytes(want)) << "key " << k << " block " << b;
            EncryptBlock(s, single + 16 * b);
            EXPECT_TRUE(std::equal(single + 16 * b, single + 16 * b + 16, mine.begin()));

            std::array<int32_t, 16> back{};
            DecryptBlock(s, 16, mine.data(), back.data());
            uint8_t refBack[16];
            twofish_decrypt(&ref, 16, refBack, want);
            EXPECT_EQ(back, test::FromStandardBytes(refBack));
        }
        // The blocks call deciphers what it enciphered, on either road.
        T again[5 * 16];
        std::copy(std::begin(blocks), std::end(blocks), again);
        DecryptBlocks(s, again, count);
        std::array<int32_t, 16> first{};
        std::copy(again, again + 16, first.begin());
        EXPECT_EQ(first[0], plain0) << "key " << k;
        for (int b = 0; b < count; ++b) {
            std::array<int32_t, 16> mine{}, back{};
            std::copy(blocks + 16 * b, blocks + 16 * b + 16, mine.begin());
            DecryptBlock(s, 16, mine.data(), back.data());
            EXPECT_TRUE(std::equal(back.begin(), back.end(), again + 16 * b))
                << "key " << k << " block " << b;
        }
    }
}
#endif

// The block lists (several frames' blocks, each at its own address) give
// the blocks calls' results on both roads, whatever the count, on keys as
// key strings spell them and on full keys, keyed or not; where the vector
// form runs, every list of sixteen or more goes through it. On the
// library's values, values outside 0-255 spill into the neighbouring bytes
// when enciphered and only their low 8 bits count when deciphered, as in
// the blocks calls.
template <class T>
class TwofishBlockLists : public ::testing::Test {
};
TYPED_TEST_SUITE(TwofishBlockLists, test::Roads, test::RoadNames);

TYPED_TEST(TwofishBlockLists, AreTheBlocksCallsAtAnyAddress)
{
    using T = TypeParam;
#if defined(__x86_64__) && defined(__SSE2__) && !defined(_WIN32)
    EXPECT_EQ(VectorBlocksAvailable(), __builtin_cpu_supports("avx2") != 0);
#endif
    std::mt19937 rng(20270102);
    for (int k = 0; k < 40; ++k) {
        uint8_t key[16] = {};
        const int keyBytes = k % 2 == 0 ? 5 : 16;
        for (int i = 0; i < keyBytes; ++i) key[i] = static_cast<uint8_t>(rng());
        CipherState s{};
        if (k > 0) ExpandKey(key, s);  // the first: the unkeyed state
        for (const int count : {0, 1, 5, 15, 16, 17, 31, 32, 37, 48}) {
            // Frames of 1 to 5 consecutive blocks scattered through a buffer
            // at unaligned offsets, in no order.
            constexpr size_t kSlot = 5 * kBlockValues + 7;
            std::vector<T> buffer(static_cast<size_t>(count) * 2 * kSlot + 64);
            std::vector<size_t> slots(static_cast<size_t>(count) * 2);
            for (size_t i = 0; i < slots.size(); ++i) slots[i] = i;
            std::shuffle(slots.begin(), slots.end(), rng);
            std::vector<T*> blocks;
            for (size_t frame = 0; static_cast<int>(blocks.size()) < count; ++frame) {
                T* const at = buffer.data() + 3 + kSlot * slots[frame];
                const int run =
                    std::min<int>(1 + static_cast<int>(rng() % 5), count - static_cast<int>(blocks.size()));
                for (int b = 0; b < run; ++b) blocks.push_back(at + kBlockValues * b);
            }
            for (const bool encipher : {true, false}) {
                for (auto& v : buffer)
                    v = std::is_same_v<T, uint8_t> || rng() % 4 != 0 ? static_cast<T>(rng() & 0xFF)
                                                                     : static_cast<T>(rng());
                std::vector<T> want = buffer;
                for (T* b : blocks) {
                    T* at = want.data() + (b - buffer.data());
                    if (encipher)
                        EncryptBlocks(s, at, 1);
                    else
                        DecryptBlocks(s, at, 1);
                }
                if (encipher)
                    EncryptBlockList(s, blocks.data(), count);
                else
                    DecryptBlockList(s, blocks.data(), count);
                EXPECT_EQ(buffer, want) << "key " << k << ", " << count << " blocks, "
                                        << (encipher ? "enciphered" : "deciphered");
            }
        }
    }
}

}  // namespace
}  // namespace zeph
