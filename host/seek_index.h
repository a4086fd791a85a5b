// SPDX-License-Identifier: BSD-2-Clause
// Random access into the clear stream of a Zeph file, exactly: a decode
// started at a restart point gives, from there on, the very bytes a decode
// of the whole file gives.
//
// Why that holds: the decoder's walk (the frame scanner) keeps no state
// from one turn of its loop to the next but the position it is at, and
// every decision from a position on reads only values at or behind it. A
// frame start the walk confirmed is such a turn: from there a fresh walk
// makes the same decisions as the walk from the stream's start, whatever
// came before. Deciphering changes only the block regions of confirmed
// frames, which the walk never reads again, so the walk that only lists
// (no key) finds the same frames as the one that deciphers. Offsets are
// those of the body behind the FileHeader, which are those of the clear
// stream (deciphering is in place).
//
// The index keeps one restart point per kSeekSpacing bytes of stream at
// most: 8 bytes per 64 KiB, 128 KiB per GiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cipher/twofish.h"
#include "stream_walker.h"

namespace zeph::host {

inline constexpr int64_t kSeekSpacing = int64_t{64} << 10;

class SeekIndex {
public:
    // `spacing` other than kSeekSpacing is for tests (1: every frame).
    explicit SeekIndex(int64_t spacing = kSeekSpacing) : spacing_(spacing) {}
    // A frame start a walk confirmed (stream offset); kept when it is at
    // least the spacing behind the last point kept. Points may come again
    // (a walk over a part already walked): only new ones count.
    void Frame(int64_t pos);
    // How far walks have listed the stream: every frame start before this
    // was seen.
    void Walked(int64_t end);
    int64_t WalkedTo() const { return walked_; }
    // The last restart point at or before `offset` (0, the stream's start,
    // is always one).
    int64_t RestartFor(int64_t offset) const;
    size_t Points() const { return points_.size(); }
    const std::vector<int64_t>& PointList() const { return points_; }
    size_t MemoryBytes() const { return points_.capacity() * sizeof(int64_t); }

private:
    int64_t spacing_;
    std::vector<int64_t> points_{0};
    int64_t walked_ = 0;
};

// A decode walk over the body from a restart point on: its bytes go to the
// sink with their stream offsets, the frames it confirms to the index.
// With no cipher it only lists (the bytes stay as stored), for extending
// the index ahead of a seek without a key.
class BodyWalk {
public:
    using Sink = std::function<void(int64_t offset, const uint8_t* bytes, size_t count)>;
    // `content` (may be null) must outlive the walk.
    BodyWalk(const CipherState* content, int64_t start, SeekIndex* index, Sink sink,
             size_t window = kDefaultWindow);
    // The stored bytes from start + Fed() on.
    void Feed(const uint8_t* bytes, size_t count);
    // The end of the stream; throws StreamError as a whole decode does.
    void Finish();
    int64_t Start() const { return start_; }
    int64_t Fed() const { return fed_; }
    // Bytes handed to the sink so far: the sink has [start, start + Emitted()).
    int64_t Emitted() const { return emitted_; }

private:
    const CipherState* content_;
    int64_t start_, fed_ = 0, emitted_ = 0;
    SeekIndex* index_;
    Sink sink_;
    std::unique_ptr<StreamWalker> walker_;
};

}  // namespace zeph::host
