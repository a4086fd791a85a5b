// SPDX-License-Identifier: BSD-2-Clause
// The frame scanner's cases, one table for the unit tests (which check the
// enciphered values against the cipher) and the Windows host of the DLL
// (which checks results and where values changed). Each group is a
// function so that every use builds its own buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/frames.h"

namespace zeph::test {

// The key string every scanner case is enciphered under.
inline constexpr char kScannerKey[] = "3141592653";

struct Enciphered {
    int32_t pos;
    int32_t blocks;
};

struct ScannerCase {
    std::string name;
    Values buffer;
    int32_t result;
    std::vector<Enciphered> frames;  // where blocks are enciphered
};

namespace scanner_cases {
inline constexpr int32_t E = -1;  // the EndMarker
}  // namespace scanner_cases

// Every case the interface documents.
inline std::vector<ScannerCase> DocumentedScannerCases()
{
    using scanner_cases::E;
    return {
        {"empty", {}, -1, {}},
        {"EndMarker first", {E, 0xFF, 0xFB}, -1, {}},
        {"FF then EndMarker", {0xFF, E}, -1, {}},
        {"00 FF EndMarker", {0x00, 0xFF, E}, 2, {}},
        {"00 FF FB EndMarker", {0x00, 0xFF, 0xFB, E}, 3, {}},
        {"1000 zeros", Repeat(0, 1000), 1000, {}},
        {"three frames and a sync",
         Cat({Mpeg1(), Mpeg1(), Mpeg1(), {0xFF, 0xFB}}),
         1251,
         {{0, 5}, {417, 5}, {834, 5}}},
        {"exactly two frames", Cat({Mpeg1(), Mpeg1()}), 834, {{0, 5}, {417, 5}}},
        {"a frame and part of another", Cat({Mpeg1(), Take(Mpeg1(), 200)}), 417, {{0, 5}}},
        {"padded frame cut one short", Cat({Mpeg1(), Take(Mpeg1Padded(), 417)}), 834, {{0, 5}}},
        {"frame then TAG and EndMarkers", Cat({Mpeg1(), {0x54, 0x41, 0x47}, Repeat(E, 5)}), 420, {}},
        {"frame then one EndMarker", Cat({Mpeg1(), {E}}), 418, {}},
        {"frame, three values, frame", Cat({Mpeg1(), {1, 2, 3}, Mpeg1()}), 837, {{420, 5}}},
        {"ID3v2 header",
         Cat({{0x49, 0x44, 0x33, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01}, Repeat(0, 300)}),
         -267,
         {}},
        {"three MPEG-2 frames", Cat({Mpeg2(), Mpeg2(), Mpeg2()}), 72, {{0, 1}, {24, 1}, {48, 1}}},
        {"three MPEG-2.5 frames", Cat({Mpeg25(), Mpeg25(), Mpeg25()}), 216, {{0, 2}, {72, 2}, {144, 2}}},
        {"EndMarker at offset 200", Cat({With(Mpeg1(), 200, E), Mpeg1()}), 200, {{0, 5}}},
    };
}

// The end of the buffer reads as an EndMarker.
inline std::vector<ScannerCase> EndOfBufferScannerCases()
{
    using scanner_cases::E;
    return {
        {"lone FF at the end", {0x00, 0xFF}, 2, {}},
        {"lone FF", {0xFF}, -1, {}},
        {"FF FB at the end", {0x00, 0x00, 0xFF, 0xFB}, 4, {}},
        // (EndMarker & 0xE0) is 0xE0: it passes the sync test behind a frame.
        {"sync then EndMarker behind a frame", Cat({Mpeg1(), {0xFF, E, 0, 0}}), 418, {{0, 5}}},
        {"frame one position short", Take(Mpeg1(), 416), 416, {}},
        {"frame and one more value", Cat({Mpeg1(), {0x00}}), 418, {}},
    };
}

// Headers that are not MPEG Layer III, and the frame classes that are.
inline std::vector<ScannerCase> FrameClassScannerCases()
{
    using scanner_cases::E;
    return {
        // Layer II (b1 FD) and Layer I (FF) are not MPEG-1 Layer III.
        {"MPEG-1 Layer II", Cat({FrameOf(0xFD, 0x90, 417), FrameOf(0xFD, 0x90, 417)}), 834, {}},
        {"bit rate index 0", Cat({FrameOf(0xFB, 0x00, 417), FrameOf(0xFB, 0x00, 417)}), 834, {}},
        {"bit rate index 15", Cat({FrameOf(0xFB, 0xF0, 417), FrameOf(0xFB, 0xF0, 417)}), 834, {}},
        {"sampling rate index 3", Cat({FrameOf(0xFB, 0x9C, 417), FrameOf(0xFB, 0x9C, 417)}), 834, {}},
        // MPEG-2.5 stops at index 8 (64 kbit/s): index 9 is rejected.
        {"MPEG-2.5 64 kbit/s",
         Cat({FrameOf(0xE3, 0x88, 576), FrameOf(0xE3, 0x88, 576)}),
         1152,
         {{0, 2}, {576, 2}}},
        // Shortest MPEG-1 frame (32 kbit/s, 48 kHz): 96 values, still 5 blocks.
        {"shortest MPEG-1", Cat({FrameOf(0xFA, 0x14, 96), FrameOf(0xFA, 0x14, 96)}), 192, {{0, 5}, {96, 5}}},
        // The protection bit is not examined: FA and FB alike.
        {"protected MPEG-1",
         Cat({FrameOf(0xFA, 0x90, 417), FrameOf(0xFB, 0x90, 417)}),
         834,
         {{0, 5}, {417, 5}}},
        // A rejected candidate's three values are skipped even if one is FF.
        {"FF FF FB", Cat({{0xFF, 0xFF}, Mpeg1(), Mpeg1()}), 836, {{419, 5}}},
        // With MPEG-2.5 at index 9 a real candidate: its header is rejected,
        // so a frame behind it is still found.
        {"MPEG-2.5 index 9 then a frame",
         Cat({{0xFF, 0xE3, 0x98}, Mpeg1(), Mpeg1()}),
         837,
         {{3, 5}, {420, 5}}},
    };
}

// An ID3v2 header needs its four size bytes.
inline std::vector<ScannerCase> Id3ScannerCases()
{
    using scanner_cases::E;
    const Values id3 = {0x49, 0x44, 0x33, 0x04, 0x00, 0x00, 0x7F, 0x7F, 0x7F, 0x7F};
    return {
        {"largest syncsafe size", Cat({id3, Repeat(0, 4)}), -(10 + 0x0FFFFFFF), {}},
        {"last size byte masked", Cat({With(id3, 9, 0xFF), {0}}), -(10 + 0x0FFFFFFF), {}},
        {"EndMarker among the size bytes", With(id3, 7, E), -1, {}},
        {"non-byte among the size bytes", With(id3, 8, 300), -1, {}},
        {"size bytes beyond the buffer", Take(id3, 8), -1, {}},
        {"only ID3", Take(id3, 3), -1, {}},
        // A leading 0x49 that begins no tag header is one ordinary value.
        {"I then a frame", Cat({{0x49}, Mpeg1()}), 418, {{1, 5}}},
        {"ID then a frame", Cat({{0x49, 0x44}, Mpeg1()}), 419, {{2, 5}}},
        {"ID3 later in the buffer", Cat({{0x00}, id3}), 11, {}},
    };
}

// A value that is not a byte in a block region leaves its frame alone.
inline std::vector<ScannerCase> NonByteScannerCases()
{
    using scanner_cases::E;
    return {
        {"EndMarker in a block", Cat({With(Mpeg1(), 50, E), Mpeg1()}), 50, {}},
        {"non-byte at offset 6", Cat({With(Mpeg1(), 6, 300), Mpeg1()}), 6, {}},
        {"negative at the last block value", Cat({With(Mpeg1(), 85, -7), Mpeg1()}), 85, {}},
        {"in the second frame", Cat({Mpeg1(), With(Mpeg1(), 40, E), Mpeg1()}), 457, {{0, 5}}},
        // Offsets 3-5 are not looked at.
        {"EndMarker at offset 4", Cat({With(Mpeg1(), 4, E), Mpeg1()}), 834, {{0, 5}, {417, 5}}},
        // Just past the blocks, the EndMarker rule applies after encipherment.
        {"EndMarker at offset 86", Cat({With(Mpeg1(), 86, E), Mpeg1()}), 86, {{0, 5}}},
    };
}

// An EndMarker or another value that is not a byte at every place the walk
// tests in a frame, and in the values after the last frame: it is found
// exactly there, whether it falls in a step of sixteen or in the steps' last
// few. In the block region it leaves the frame; past it, the frame is
// enciphered first.
inline std::vector<ScannerCase> StrayValueScannerCases()
{
    using scanner_cases::E;
    std::vector<ScannerCase> cases;
    const int32_t blockEnd = 6 + 16 * 5;
    for (int32_t k = 6; k < 417; ++k)
        for (int32_t stray : {E, 256, -7}) {
            if (stray != E && k >= blockEnd) continue;
            std::vector<Enciphered> frames;
            if (k >= blockEnd) frames.push_back({0, 5});
            cases.push_back({"stray " + std::to_string(stray) + " at offset " + std::to_string(k),
                             Cat({With(Mpeg1(), k, stray), Mpeg1()}), k, frames});
        }
    for (int32_t k = 0; k < 200; ++k)
        cases.push_back({"EndMarker at " + std::to_string(k) + " of a short tail",
                         Cat({Mpeg1(), With(Take(Mpeg1(), 200), k, E)}),
                         417 + k,
                         {{0, 5}}});
    return cases;
}

// A long mixed stream: everything outside the block regions stays. The last
// frame ends two short of the end, fewer than its length: the call stops at
// its end.
inline std::vector<ScannerCase> MixedStreamScannerCases()
{
    const Values stream =
        Cat({Repeat(7, 33), Mpeg1(), Mpeg1Padded(), Mpeg2(), Mpeg2(), Mpeg25(), Mpeg1(), {0xFF, 0xFB}});
    return {{"mixed stream",
             stream,
             static_cast<int32_t>(stream.size()) - 2,
             {{33, 5}, {450, 5}, {868, 1}, {892, 1}, {916, 2}, {988, 5}}}};
}

// Every group, for hosts that run them all.
inline std::vector<ScannerCase> AllScannerCases()
{
    std::vector<ScannerCase> all;
    for (auto group : {DocumentedScannerCases, EndOfBufferScannerCases, FrameClassScannerCases,
                       Id3ScannerCases, NonByteScannerCases, StrayValueScannerCases, MixedStreamScannerCases})
        for (ScannerCase& c : group()) all.push_back(std::move(c));
    return all;
}

}  // namespace zeph::test
