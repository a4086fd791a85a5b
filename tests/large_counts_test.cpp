// SPDX-License-Identifier: BSD-2-Clause
// Buffers of length near INT32_MAX and frames near the end of the int32
// range. The buffer really is `length` values: a NORESERVE mapping of
// length * 4 bytes with an inaccessible page behind it, of which only the
// positions a case writes (and the pages the scan reads, which the kernel
// backs with its shared zero page) cost anything. The asan preset runs this
// with UBSan and -fno-sanitize-recover, so a signed overflow in a position
// calculation fails the test.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cipher/twofish.h"
#include "mpeg/frame.h"
#include "support/frames.h"
#include "support/guarded_area.h"
#include "zeph/zeph.h"

namespace zeph {
namespace {

constexpr int32_t E = kEndMarker;
constexpr int32_t kMax = INT32_MAX;
constexpr int32_t kFrame = 417;  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz
constexpr int32_t kBlocks = 5;

struct Write {
    int32_t pos;
    std::vector<int32_t> values;
};

// An MPEG-1 frame at `pos`; its body never holds 0xFF.
Write FrameAt(int32_t pos)
{
    return Write{pos, test::FrameOf(0xFB, 0x90, kFrame)};
}

struct Case {
    const char* name;
    int32_t length;
    std::vector<Write> writes;  // everything else is 0
    int32_t result;
    std::vector<int32_t> frames;  // positions of the frames enciphered
};

// gtest prints parameters; a Case by its name (not its raw bytes).
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Cases that stop early: only their first positions are read.
std::vector<Case> EarlyCases()
{
    return {
        {"EndMarkerFirst", kMax, {{0, {E}}}, -1, {}},
        {"EndMarkerEarly", kMax, {{100, {E}}}, 100, {}},
        {"FrameThenEndMarkerEarly", kMax, {FrameAt(0), {kFrame, {E}}}, kFrame, {0}},
        {"Id3LargestSize",
         kMax,
         {{0, {0x49, 0x44, 0x33, 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F}}},
         -(10 + 0x0FFFFFFF),
         {}},
        {"Id3SizeValuesAllFF",
         kMax,
         {{0, {0x49, 0x44, 0x33, 4, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}},
         -(10 + (0xFF << 21 | 0xFF << 14 | 0xFF << 7 | 0x7F)),
         {}},
    };
}

// Cases that walk the whole range to its last positions.
std::vector<Case> EndCases()
{
    return {
        {"TwoFramesEndingAtIntMax",
         kMax,
         {FrameAt(kMax - 2 * kFrame), FrameAt(kMax - kFrame)},
         kMax,
         {kMax - 2 * kFrame, kMax - kFrame}},
        {"FrameConfirmedByEndMarkerNearEnd",
         kMax,
         {FrameAt(kMax - kFrame - 2), {kMax - 2, {E, 0x11}}},
         kMax - 2,
         {kMax - kFrame - 2}},
        {"FrameTooLongForTheRest", kMax, {{kMax - 300, {0xFF, 0xFB, 0x90}}}, kMax, {}},
        {"FewerLeftThanTheLastFrame",
         kMax,
         {FrameAt(kMax - kFrame - 300), {kMax - 300, {0xFF, 0xFB, 0x90}}},
         kMax - 300,
         {kMax - kFrame - 300}},
        {"SyncInTheLastPosition", kMax, {{kMax - 1, {0xFF}}}, kMax, {}},
        {"SyncAndClassInTheLastTwo", kMax, {{kMax - 2, {0xFF, 0xFB}}}, kMax, {}},
        {"FalseSyncNearTheEnd", kMax, {{kMax - 600, {0xFF, 0xFB, 0x90}}}, kMax, {}},
        {"NonByteInLastFramesBlocks",
         kMax,
         {FrameAt(kMax - 2 * kFrame), FrameAt(kMax - kFrame), {kMax - kFrame + 20, {0x100}}},
         kMax - kFrame + 20,
         {kMax - 2 * kFrame}},
    };
}

class LargeCounts : public testing::TestWithParam<Case> {};

TEST_P(LargeCounts, ResultAndFrames)
{
    const Case& c = GetParam();
    // The mapping is dropped at the end of the case.
    const size_t length = static_cast<size_t>(c.length);
    test::GuardedArea huge(length * sizeof(int32_t), test::GuardedArea::Backing::Sparse);
    if (!huge.ok())
        GTEST_SKIP() << "mmap of " << (length * 4 >> 20)
                     << " MiB (MAP_NORESERVE) refused: " << std::strerror(huge.error());
    int32_t* v = huge.Tail<int32_t>(length);
    std::map<int64_t, int32_t> written;
    for (const Write& w : c.writes)
        for (size_t k = 0; k < w.values.size(); ++k) {
            v[w.pos + static_cast<int64_t>(k)] = w.values[k];
            written[w.pos + static_cast<int64_t>(k)] = w.values[k];
        }

    // What the enciphered regions must hold afterwards.
    uint8_t keyString[kKeyStringSize] = "C0FFEE1234";
    CipherState key{};
    SetKey(keyString, key);
    std::vector<std::vector<int32_t>> want;
    for (int32_t pos : c.frames) {
        std::vector<int32_t> region(v + pos + kBlockOffset, v + pos + kBlockOffset + 16 * kBlocks);
        EncryptBlocks(key, region.data(), kBlocks);
        want.push_back(region);
    }

    EXPECT_EQ(EncodeToZeph(99, nullptr, c.length, v, keyString), c.result);

    for (size_t i = 0; i < c.frames.size(); ++i) {
        const int32_t* region = v + c.frames[i] + kBlockOffset;
        EXPECT_EQ(std::vector<int32_t>(region, region + 16 * kBlocks), want[i]) << "frame at " << c.frames[i];
    }
    // Everything else is as it was: what the case wrote, and a few
    // positions it did not.
    const auto inRegion = [&c](int64_t pos) {
        for (int32_t f : c.frames)
            if (pos >= int64_t{f} + kBlockOffset && pos < int64_t{f} + kBlockOffset + 16 * kBlocks)
                return true;
        return false;
    };
    for (const auto& [pos, value] : written)
        if (!inRegion(pos)) {
            ASSERT_EQ(v[pos], value) << "position " << pos;
        }
    for (int64_t pos : {int64_t{1}, int64_t{50000}, int64_t{kMax / 2}, int64_t{kMax} - 3000})
        if (written.count(pos) == 0) {
            EXPECT_EQ(v[pos], 0) << "position " << pos;
        }
}

std::string CaseName(const testing::TestParamInfo<Case>& c)
{
    return c.param.name;
}

INSTANTIATE_TEST_SUITE_P(EarlyStop, LargeCounts, testing::ValuesIn(EarlyCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(NearIntMax, LargeCounts, testing::ValuesIn(EndCases()), CaseName);

}  // namespace
}  // namespace zeph
