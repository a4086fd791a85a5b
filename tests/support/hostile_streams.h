// SPDX-License-Identifier: BSD-2-Clause
// Synthetic streams that stress the host's cuts: real frames of every class
// mixed with junk dense in 0xFF, false syncs, "ID3" bytes mid-stream and
// frames cut short. Deterministic for a seed.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace zeph::test {

inline void AppendFrame(std::vector<uint8_t>& s, uint8_t b1, uint8_t b2, int length, std::mt19937& rng,
                        int keep = -1)
{
    const size_t start = s.size();
    s.push_back(0xFF);
    s.push_back(b1);
    s.push_back(b2);
    for (int i = 3; i < length; ++i) s.push_back(static_cast<uint8_t>(rng() % 0xFF));  // no 0xFF inside
    if (keep >= 0) s.resize(start + static_cast<size_t>(keep));
}

// A tag header announcing `size` bytes behind it, and those bytes.
inline void AppendTag(std::vector<uint8_t>& s, uint32_t size, std::mt19937& rng)
{
    const uint8_t head[10] = {0x49,
                              0x44,
                              0x33,
                              3,
                              0,
                              0,
                              static_cast<uint8_t>((size >> 21) & 0x7F),
                              static_cast<uint8_t>((size >> 14) & 0x7F),
                              static_cast<uint8_t>((size >> 7) & 0x7F),
                              static_cast<uint8_t>(size & 0x7F)};
    s.insert(s.end(), head, head + 10);
    for (uint32_t i = 0; i < size; ++i) s.push_back(static_cast<uint8_t>(rng()));
}

// `small`: only short frames and false syncs that announce short frames, so
// that a short stream holds many decisions near every window end.
inline std::vector<uint8_t> HostileStream(uint32_t seed, size_t approxSize, bool small = false)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> s;
    if (seed % 3 == 0) AppendTag(s, rng() % 600, rng);
    if (seed % 6 == 0) AppendTag(s, rng() % 50, rng);  // a second tag right behind the first
    // Frame headers: MPEG-1 Layer III 128k/44.1 (plain, padded), MPEG-2
    // 8k/24k (24 bytes, one block), MPEG-2.5 8k/8k, MPEG-1 320k/32k padded.
    struct Kind {
        uint8_t b1, b2;
        int length;
    };
    const Kind kinds[] = {{0xFB, 0x90, 417}, {0xFB, 0x92, 418},  {0xF3, 0x14, 24},
                          {0xE3, 0x18, 72},  {0xFA, 0xEA, 1441}, {0xFD, 0x90, 417}};
    const unsigned kindCount = small ? 2 : 6;
    const Kind* kindsUsed = small ? kinds + 2 : kinds;
    while (s.size() < approxSize) {
        const unsigned what = rng() % 10;
        if (what < 5) {
            // A run of frames of one kind.
            const Kind& k = kindsUsed[rng() % kindCount];
            for (unsigned n = 1 + rng() % 6; n > 0; --n) AppendFrame(s, k.b1, k.b2, k.length, rng);
        } else if (what == 5) {
            // Junk dense in 0xFF and sync-like values.
            for (unsigned n = rng() % 300; n > 0; --n) {
                const unsigned r = rng() % 8;
                s.push_back(r < 3    ? 0xFF
                            : r == 3 ? static_cast<uint8_t>(0xE0 | (rng() & 0x1F))
                                     : static_cast<uint8_t>(rng()));
            }
        } else if (what == 6) {
            // "ID3" mid-stream, with or without a plausible size.
            const uint8_t id3[] = {0x49, 0x44, 0x33};
            s.insert(s.end(), id3, id3 + 3);
            for (unsigned n = rng() % 8; n > 0; --n) s.push_back(static_cast<uint8_t>(rng() % 0x80));
        } else if (what == 7) {
            // A frame cut short.
            const Kind& k = kindsUsed[rng() % kindCount];
            AppendFrame(s, k.b1, k.b2, k.length, rng,
                        static_cast<int>(rng() % static_cast<unsigned>(k.length)));
        } else if (what == 8) {
            // A false sync whose announced frame does not line up.
            const uint8_t fake[] = {0xFF, 0xE2, 0x18, 0xFF, 0xFB, 0x90};
            const uint8_t shortFake[] = {0xFF, 0xF3, 0x14};  // announces 24 bytes
            if (small)
                s.insert(s.end(), shortFake, shortFake + 3);
            else
                s.insert(s.end(), fake, fake + 3 + rng() % 4);
        } else {
            // 0x49 runs, so cuts must skip them.
            for (unsigned n = rng() % 40; n > 0; --n) s.push_back(0x49);
        }
    }
    return s;
}

// Units of junk whose false syncs (FF E2 18: 72 bytes announced) look ahead
// into the block region of the MPEG-2.5 frame behind the junk. In the clear
// they are rejected; once that region is enciphered, a decoder may see a
// sync there and go another way.
inline std::vector<uint8_t> InexactStream(int units, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> s;
    for (int u = 0; u < units; ++u) {
        for (int k = 0; k < 6; ++k) {
            const uint8_t fake[] = {0xFF, 0xE2, 0x18};
            s.insert(s.end(), fake, fake + 3);
        }
        for (int i = 18; i < 52; ++i) s.push_back(static_cast<uint8_t>(rng() % 0xFF));
        AppendFrame(s, 0xE3, 0x18, 72, rng);
        AppendFrame(s, 0xE3, 0x18, 72, rng);
    }
    AppendFrame(s, 0xE3, 0x18, 72, rng);
    return s;
}

}  // namespace zeph::test
