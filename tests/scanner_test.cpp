// SPDX-License-Identifier: BSD-2-Clause
// The frame scanner on hand-built buffers: every documented case, the
// results near the end of a buffer, and the protective rules for hostile
// buffers. Each buffer ends at an inaccessible page, so any look past
// `length` faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cipher/twofish.h"
#include "mpeg/encipher.h"
#include "mpeg/frame.h"
#include "support/guarded_area.h"
#include "support/roads.h"
#include "support/scanner_cases.h"

namespace zeph {
namespace {

using Values = std::vector<int32_t>;
// Runs tables of scanner cases through EncipherFrames and checks both the returned result and the
// whole buffer afterwards. Each test passes one group of cases to a shared check, which scans a
// copy in guarded memory and compares it with an expectation made by enciphering just the listed
// blocks. A stray change outside those blocks therefore fails as well.
static_assert(kEndMarker == test::scanner_cases::E, "the cases spell the EndMarker as -1");

// Copies kKeyDigits values; the rest of the key string stays zero from its initializer.
CipherState TestKey()
{
    uint8_t ks[kKeyStringSize] = {};
    std::copy(test::kScannerKey, test::kScannerKey + kKeyDigits, ks);
    CipherState s{};
    SetKey(ks, s);
    return s;
}

// Whether a case's buffer can be held in bytes: the byte road meets no
// EndMarker and no value above 255, so it runs the other cases only.
bool AllBytes(const Values& v)
{
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x >= 0 && x <= 255; });
}

// Each road (the library's int32 values, and bytes) runs the same cases and
// must give the same results and the same enciphered values.
template <class T>
void Check(const test::ScannerCase& c)
{
    if (!std::is_same_v<T, int32_t> && !AllBytes(c.buffer)) return;
    SCOPED_TRACE(c.name);
    const CipherState state = TestKey();
    test::GuardedArea area(c.buffer.size() * sizeof(T));
    ASSERT_TRUE(area.ok()) << "error " << area.error();
    T* const values = area.Tail<T>(c.buffer.size());
    for (size_t i = 0; i < c.buffer.size(); ++i) values[i] = static_cast<T>(c.buffer[i]);
    const int32_t result = EncipherFrames(state, values, static_cast<int32_t>(c.buffer.size()));
    EXPECT_EQ(result, c.result);

    Values want = c.buffer;
    for (const test::Enciphered& f : c.frames) EncryptBlocks(state, want.data() + f.pos + 6, f.blocks);
    const Values got(values, values + c.buffer.size());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "first difference at position " << i;
}

// The frame header rules written out as arithmetic, against the library's
// tables, for every second header value and third values beyond a byte
// (the int32 road takes them as they stand).
TEST(FrameHeader, ShapesFollowTheRates)
{
    const int32_t rates[3][16] = {
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 0, 0, 0, 0, 0, 0, 0},
    };
    const int32_t samples[3][4] = {
        {44100, 48000, 32000, 0}, {22050, 24000, 16000, 0}, {11025, 12000, 8000, 0}};
    for (int32_t b1 = 0; b1 < 256; ++b1)
        for (int32_t b2 = -600; b2 < 600; ++b2) {
            const int cls = (b1 & 0xFE) == 0xFA ? 0 : (b1 & 0xF8) == 0xF0 ? 1 : (b1 & 0xF8) == 0xE0 ? 2 : -1;
            FrameShape got{};
            const bool ok = DescribeFrame(b1, b2, got);
            if (cls < 0) {
                ASSERT_FALSE(ok) << b1 << " " << b2;
                continue;
            }
            const int32_t rate = rates[cls][(b2 >> 4) & 0xF] * 1000, sr = samples[cls][(b2 >> 2) & 3];
            ASSERT_EQ(ok, rate != 0 && sr != 0) << b1 << " " << b2;
            if (!ok) continue;
            const int32_t length = (cls == 0 ? 144 : 72) * rate / sr + ((b2 >> 1) & 1);
            EXPECT_EQ(static_cast<int>(got.cls), cls);
            EXPECT_EQ(got.bitRate, rate);
            EXPECT_EQ(got.sampleRate, sr);
            ASSERT_EQ(got.length, length) << b1 << " " << b2;
            EXPECT_EQ(got.blocks, length < 38 ? 1 : cls == 0 ? 5 : 2);
        }
}

template <class T>
class Scanner : public ::testing::Test {
};
TYPED_TEST_SUITE(Scanner, test::Roads, test::RoadNames);

TYPED_TEST(Scanner, DocumentedCases)
{
    for (const test::ScannerCase& c : test::DocumentedScannerCases()) Check<TypeParam>(c);
}

TYPED_TEST(Scanner, EndOfBufferReadsAsEndMarker)
{
    for (const test::ScannerCase& c : test::EndOfBufferScannerCases()) Check<TypeParam>(c);
}

TYPED_TEST(Scanner, RejectsAndFrameClasses)
{
    for (const test::ScannerCase& c : test::FrameClassScannerCases()) Check<TypeParam>(c);
}

TYPED_TEST(Scanner, Id3HeaderNeedsItsSizeBytes)
{
    for (const test::ScannerCase& c : test::Id3ScannerCases()) Check<TypeParam>(c);
}

TYPED_TEST(Scanner, NonBytesInBlockRegionLeaveTheFrame)
{
    for (const test::ScannerCase& c : test::NonByteScannerCases()) Check<TypeParam>(c);
}

TYPED_TEST(Scanner, StrayValuesAreFoundWhereTheyStand)
{
    for (const test::ScannerCase& c : test::StrayValueScannerCases()) Check<TypeParam>(c);
}

TYPED_TEST(Scanner, ChangedValuesAreBytesAndInsideBlocks)
{
    for (const test::ScannerCase& c : test::MixedStreamScannerCases()) Check<TypeParam>(c);
}

}  // namespace
}  // namespace zeph
