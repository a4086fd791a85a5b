// SPDX-License-Identifier: BSD-2-Clause
// EncodeToZeph's dispatch: modes, the key they use, what each road touches,
// and null pointers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "support/keyed.h"
#include "entry/state.h"
#include "mpeg/encipher.h"
#if !defined(_WIN32)
#include "support/fresh_library.h"  // dlopen; the Windows host checks the state at load
#endif
#include "support/guarded_area.h"
#include "support/test_util.h"
#include "zeph/zeph.h"

namespace zeph {
namespace {

using test::KeyedBy;

// The names hosts use are the numbers of the interface, which never change.
static_assert(ZEPH_MODE_HEADER_V2 == 0 && ZEPH_MODE_HEADER_V2_ALT1 == 2 && ZEPH_MODE_HEADER_V2_ALT2 == 4 &&
              ZEPH_MODE_HEADER_V3 == 8);
static_assert(ZEPH_MODE_CHUNK == 1 && ZEPH_MODE_KEYED_CHUNK == 99 && ZEPH_MODE_KEYED_CHUNK_ALT == 98);

// Two MPEG-1 frames (128 kbit/s, 44.1 kHz) and a sync behind them.
std::vector<int32_t> TwoFrames()
{
    std::vector<int32_t> v(2 * 417 + 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>((i * 13) % 250);
    for (size_t at : {size_t{0}, size_t{417}, size_t{834}}) {
        v[at] = 0xFF;
        v[at + 1] = 0xFB;
    }
    v[2] = v[419] = 0x90;
    return v;
}

std::vector<int32_t> EncipheredUnder(const CipherState& s)
{
    auto v = TwoFrames();
    EncipherFrames(s, v.data(), static_cast<int32_t>(v.size()));
    return v;
}

TEST(Entry, ChunkModesAndTheirKeys)
{
    uint8_t hostKeys[32] = "0123456789ABCDEF";
    const auto want = EncipheredUnder(KeyedBy("0123456789"));
    for (int32_t mode : {98, 99}) {
        auto v = TwoFrames();
        EXPECT_EQ(EncodeToZeph(mode, nullptr, static_cast<int32_t>(v.size()), v.data(), hostKeys), 834);
        EXPECT_EQ(v, want) << "mode " << mode;
    }
    // Any other chunk mode keys from the key string as the last call left it.
    for (int32_t mode : {1, 3, 5, 7, 9, 97, 100, -1, INT32_MIN, INT32_MAX}) {
        auto v = TwoFrames();
        EXPECT_EQ(EncodeToZeph(mode, nullptr, static_cast<int32_t>(v.size()), v.data(), nullptr), 834);
        EXPECT_EQ(v, want) << "mode " << mode;
    }
}

TEST(Entry, EmptyChunkOnlyKeys)
{
    uint8_t hostKeys[32] = "13579BDF02";
    EXPECT_EQ(EncodeToZeph(99, nullptr, 0, nullptr, hostKeys), -1);
    CipherState want = KeyedBy("13579BDF02");
    EXPECT_EQ(std::memcmp(g_cipherState.subkeys, want.subkeys, sizeof want.subkeys), 0);
    EXPECT_EQ(std::memcmp(g_cipherState.tables, want.tables, sizeof want.tables), 0);
    // Only positions 0-15 of the key string come from the host.
    EXPECT_EQ(std::memcmp(g_keyString, hostKeys, 16), 0);
    for (int i = 16; i < kKeyStringSize; ++i) EXPECT_EQ(g_keyString[i], 0);

    int32_t untouched[4] = {0xFF, 0xFB, 0x90, 0x00};
    EXPECT_EQ(EncodeToZeph(99, nullptr, -5, untouched, hostKeys), -1);
    EXPECT_EQ(untouched[0], 0xFF);
}

TEST(Entry, EachRoadTouchesOnlyItsBuffers)
{
    // A page that faults on any access: proof that a pointer is not touched.
    test::GuardedArea page(0);
    ASSERT_TRUE(page.ok()) << "error " << page.error();
    uint8_t hostKeys[32] = "0123456789";
    int32_t header[26];
    // A header call never reads values or length.
    EXPECT_EQ(EncodeToZeph(0, header, 12345, page.NoAccess<int32_t>(), hostKeys), 1);
    EXPECT_EQ(EncodeToZeph(0, header, -1, nullptr, hostKeys), 1);
    // A chunk call never touches header, nor hostKeys outside modes 98/99.
    auto v = TwoFrames();
    EXPECT_EQ(EncodeToZeph(1, page.NoAccess<int32_t>(), static_cast<int32_t>(v.size()), v.data(),
                           page.NoAccess<uint8_t>()),
              834);
    EXPECT_EQ(EncodeToZeph(99, page.NoAccess<int32_t>(), static_cast<int32_t>(v.size()), v.data(), hostKeys),
              834);
}

TEST(Entry, NullPointersChangeNothing)
{
    uint8_t hostKeys[32] = "0123456789";
    ASSERT_EQ(EncodeToZeph(99, nullptr, 0, nullptr, hostKeys), -1);
    const std::vector<uint8_t> keyBefore(g_keyString, g_keyString + kKeyStringSize);
    const CipherState stateBefore = g_cipherState;
    auto v = TwoFrames();
    const auto valuesBefore = v;
    int32_t header[26] = {};
    uint8_t otherKeys[32] = "FFFFFFFFFF";
    const auto otherBefore = std::to_array(otherKeys);

    struct Call {
        int32_t mode;
        int32_t* header;
        int32_t length;
        int32_t* values;
        uint8_t* hostKeys;
    };
    const Call calls[] = {
        {99, nullptr, 10, nullptr, otherKeys},  // values null with a length
        {1, nullptr, 10, nullptr, nullptr},
        {98, nullptr, static_cast<int32_t>(v.size()), v.data(), nullptr},  // hostKeys null
        {99, nullptr, 0, nullptr, nullptr},
        {0, nullptr, 0, nullptr, otherKeys},  // header null
        {8, nullptr, 0, nullptr, otherKeys},
        {2, header, 0, nullptr, nullptr},  // hostKeys null
        {8, header, 0, nullptr, nullptr},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(EncodeToZeph(c.mode, c.header, c.length, c.values, c.hostKeys), 0);
        EXPECT_TRUE(std::equal(keyBefore.begin(), keyBefore.end(), g_keyString));
        EXPECT_EQ(std::memcmp(&g_cipherState, &stateBefore, sizeof stateBefore), 0);
        EXPECT_EQ(v, valuesBefore);
        EXPECT_TRUE(std::equal(otherBefore.begin(), otherBefore.end(), otherKeys));
        for (int32_t h : header) EXPECT_EQ(h, 0);
    }
}

#if !defined(_WIN32)
TEST(EntryAfterLoad, ModeOneUsesTheAllZeroKey)
{
    // Right after load the key string is all zero: the all-zero Twofish key.
    test::FreshLibrary lib;
    auto v = TwoFrames();
    EXPECT_EQ(lib(1, nullptr, static_cast<int32_t>(v.size()), v.data(), nullptr), 834);
    EXPECT_EQ(v, EncipheredUnder(KeyedBy("")));
}
#endif

}  // namespace
}  // namespace zeph
