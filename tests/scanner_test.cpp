// SPDX-License-Identifier: BSD-2-Clause
// The frame scanner on hand-built buffers: every documented case, the
// results near the end of a buffer, and the protective rules for hostile
// buffers. Each buffer ends at an inaccessible page, so any look past
// `length` faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cipher/twofish.h"
#include "mpeg/encipher.h"
#include "support/guarded_area.h"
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

// A failed ASSERT returns from this function only, so the calling loop still goes on to the next
// case.
void Check(const test::ScannerCase& c)
{
    SCOPED_TRACE(c.name);
    const CipherState state = TestKey();
    test::GuardedArea area(c.buffer.size() * sizeof(int32_t));
    ASSERT_TRUE(area.ok()) << "error " << area.error();
    int32_t* const values = area.Tail<int32_t>(c.buffer.size());
    std::copy(c.buffer.begin(), c.buffer.end(), values);
    const int32_t result = EncipherFrames(state, values, static_cast<int32_t>(c.buffer.size()));
    EXPECT_EQ(result, c.result);

    Values want = c.buffer;
    // Blocks start six values into a frame and hold 16 values each: a frame at 417 with 5 blocks
    // changes positions 423 to 502.
    for (const test::Enciphered& f : c.frames) EncryptBlocks(state, want.data() + f.pos + 6, f.blocks);
    const Values got(values, values + c.buffer.size());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "first difference at position " << i;
}

TEST(Scanner, DocumentedCases)
{
    for (const test::ScannerCase& c : test::DocumentedScannerCases()) Check(c);
}

TEST(Scanner, EndOfBufferReadsAsEndMarker)
{
    for (const test::ScannerCase& c : test::EndOfBufferScannerCases()) Check(c);
}

TEST(Scanner, RejectsAndFrameClasses)
{
    for (const test::ScannerCase& c : test::FrameClassScannerCases()) Check(c);
}

TEST(Scanner, Id3HeaderNeedsItsSizeBytes)
{
    for (const test::ScannerCase& c : test::Id3ScannerCases()) Check(c);
}

TEST(Scanner, NonBytesInBlockRegionLeaveTheFrame)
{
    for (const test::ScannerCase& c : test::NonByteScannerCases()) Check(c);
}

TEST(Scanner, ChangedValuesAreBytesAndInsideBlocks)
{
    for (const test::ScannerCase& c : test::MixedStreamScannerCases()) Check(c);
}

}  // namespace
}  // namespace zeph
