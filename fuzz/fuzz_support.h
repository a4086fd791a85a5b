// SPDX-License-Identifier: BSD-2-Clause
// Shared by the fuzz targets: buffers that end at an inaccessible page, the
// byte-to-value mapping, and the properties every chunk call must keep.
//
// A property that fails traps at once (__builtin_trap), so libFuzzer saves
// the input as a crash just as it does for a sanitizer report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cipher/twofish.h"
#include "entry/state.h"
#include "mpeg/encipher.h"
#include "mpeg/scanner.h"
#include "support/guarded_area.h"

namespace zeph::fuzz {

#define ZEPH_REQUIRE(cond)                                                                    \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            __builtin_trap();                                                                 \
        }                                                                                     \
    } while (0)

// One mapping made at start-up and reused by every run: Tail<T>(n) hands
// out the last n elements before the guard page (aborting if the mapping
// failed), so that the element behind the last one faults on any access.
using test::GuardedArea;

// Input bytes to ValueBuffer elements. Every byte stands for itself except
// kEscape, which introduces a value that is not an ordinary byte: FE 00 is
// the EndMarker, FE FE the byte FE, FE x one of kOddValues. Dictionary bytes
// (syncs, tags) therefore land as the values they spell.
inline constexpr uint8_t kEscape = 0xFE;
inline constexpr int32_t kOddValues[] = {
    -1,    256, 0x1FF, INT32_MIN,  INT32_MAX, -2,    0x1FB,      0x1E0,
    0x190, -5,  -256,  0x7FFFFF00, 0x10000,   0x1F3, 0x100000FF, -0x7FFFFF01,
};

inline std::vector<int32_t> DecodeValues(const uint8_t* data, size_t size)
{
    std::vector<int32_t> out;
    out.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != kEscape || i + 1 == size) {
            out.push_back(data[i]);
            continue;
        }
        const uint8_t x = data[++i];
        if (x == 0)
            out.push_back(kEndMarker);
        else if (x == kEscape)
            out.push_back(kEscape);
        else
            out.push_back(kOddValues[x % (sizeof kOddValues / sizeof kOddValues[0])]);
    }
    return out;
}

inline bool SameFrames(const std::vector<Frame>& a, const std::vector<Frame>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].pos != b[i].pos || a[i].shape.length != b[i].shape.length ||
            a[i].shape.blocks != b[i].shape.blocks || a[i].how != b[i].how)
            return false;
    return true;
}

// The scanner with a visitor that only lists: the frames a walk confirms.
struct ListingVisitor {
    std::vector<Frame> frames;
    void OnFrame(int32_t*, const Frame& f) { frames.push_back(f); }
};

// A walk that records its decisions as it goes (Inner: the encipher or
// decipher visitor).
template <class Inner>
struct Recording {
    Inner inner;
    std::vector<Frame> frames;
    void OnFrame(int32_t* values, const Frame& f)
    {
        frames.push_back(f);
        inner.OnFrame(values, f);
    }
};
using RecordingDecipher = Recording<DecipherVisitor>;
using RecordingEncipher = Recording<EncipherVisitor>;

// The cipher a key string names, built apart from the library's own state.
// One entry of cache: runs mostly reuse the key of the run before.
inline const CipherState& KeyedBy(const uint8_t keyString[kKeyStringSize])
{
    static CipherState state{};
    SetKey(keyString, state);
    return state;
}

// Counts for the run's report (printed at exit when ZEPH_FUZZ_STATS is set).
struct CallStats {
    uint64_t calls = 0;
    uint64_t inexact = 0;  // the deciphering walk did not give the input back
    ~CallStats()
    {
        if (std::getenv("ZEPH_FUZZ_STATS") != nullptr)
            std::fprintf(stderr, "zeph: chunk calls checked %llu, not reproduced by deciphering %llu\n",
                         static_cast<unsigned long long>(calls), static_cast<unsigned long long>(inexact));
    }
};

inline CallStats& Stats()
{
    static CallStats stats;
    return stats;
}

inline bool IsResultForm(int32_t r, int32_t length)
{
    return r == -1 || r <= -10 || (r >= 1 && r <= length);
}

// The properties of one chunk call over values[0 .. length-1] (length > 0,
// valid pointers): `before` is the buffer as handed over, `after` as the call
// left it, `result` what it returned, `key` the cipher it should have used.
//  - the result is one of the documented forms, never 0;
//  - it is what the library's own scanner, run with a listing visitor on a
//    copy, returns; only the frames it lists change, each only in its block
//    region, which lies within the positions dealt with;
//  - those regions hold exactly the blocks enciphered under `key`, so every
//    changed value is a byte and everything outside them is identical;
//  - the deciphering walk gives the input back exactly when it makes the
//    same decisions (the exactness check is never wrong), and then returns
//    the same result.
inline void CheckChunkCall(const std::vector<int32_t>& before, const int32_t* after, int32_t length,
                           int32_t result, const CipherState& key)
{
    ZEPH_REQUIRE(IsResultForm(result, length));

    std::vector<int32_t> expected = before;
    ListingVisitor list;
    ZEPH_REQUIRE(ScanFrames(expected.data(), length, list) == result);
    if (result < 0) ZEPH_REQUIRE(list.frames.empty());
    int32_t lastEnd = 0;
    for (const Frame& f : list.frames) {
        const int64_t begin = int64_t{f.pos} + kBlockOffset;
        const int64_t end = begin + int64_t{16} * f.shape.blocks;
        ZEPH_REQUIRE(f.pos >= lastEnd);
        ZEPH_REQUIRE(end <= int64_t{f.pos} + f.shape.length);
        ZEPH_REQUIRE(end <= result);
        for (int64_t i = begin; i < end; ++i) ZEPH_REQUIRE(before[i] >= 0 && before[i] <= 255);
        EncryptBlocks(key, expected.data() + begin, f.shape.blocks);
        for (int64_t i = begin; i < end; ++i) ZEPH_REQUIRE(expected[i] >= 0 && expected[i] <= 255);
        lastEnd = f.pos + f.shape.length;
    }
    ZEPH_REQUIRE(std::memcmp(after, expected.data(), sizeof(int32_t) * static_cast<size_t>(length)) == 0);

    // The deciphering walk can decide otherwise: a false sync before a frame
    // looks ahead into that frame's block region, which now holds other
    // values. Whether it reproduces the input is the exactness check; it
    // must be right both ways.
    std::vector<int32_t> back(after, after + length);
    RecordingDecipher walk{DecipherVisitor{key}, {}};
    const int32_t backResult = ScanFrames(back.data(), length, walk);
    std::vector<int32_t> again(after, after + length);
    ZEPH_REQUIRE(DecipherFrames(key, again.data(), length) == backResult);
    ZEPH_REQUIRE(again == back);
    const bool exact = back == before;
    const bool sameDecisions = SameFrames(walk.frames, list.frames);
    ZEPH_REQUIRE(exact == sameDecisions);
    if (sameDecisions) ZEPH_REQUIRE(backResult == result);
    ++Stats().calls;
    if (!exact) ++Stats().inexact;
}

// The library's process-wide state as it stands, to prove a call left it.
struct StateSnapshot {
    uint8_t keyString[kKeyStringSize];
    CipherState cipher;
    static StateSnapshot Take()
    {
        StateSnapshot s;
        std::memcpy(s.keyString, g_keyString, sizeof s.keyString);
        std::memcpy(&s.cipher, &g_cipherState, sizeof s.cipher);
        return s;
    }
    bool operator==(const StateSnapshot& o) const
    {
        return std::memcmp(keyString, o.keyString, sizeof keyString) == 0 &&
               std::memcmp(&cipher, &o.cipher, sizeof cipher) == 0;
    }
};

// Back to the state at load, so that every run starts alike.
inline void ResetLibraryState()
{
    std::memset(g_keyString, 0, sizeof g_keyString);
    std::memset(&g_cipherState, 0, sizeof g_cipherState);
}

}  // namespace zeph::fuzz
