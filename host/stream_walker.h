// SPDX-License-Identifier: BSD-2-Clause
// The host's walk over a whole audio stream in bounded memory: it hands the
// chunk call windows of the stream and cuts them only where the result is
// byte-identical to handing over the whole rest of the stream on every call.
//
// Encode, decode, the encoder's self-check and info all go through here; they
// differ only in what a chunk call does (encipher, decipher, list). The walk
// is over the bytes as read: the library's byte road (src/entry/chunk.h)
// takes them as they stand, with nothing widened or narrowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "error.h"
#include "mpeg/scanner.h"

namespace zeph::host {

// 128 KiB keep the walks over a window in a core's own cache.
inline constexpr size_t kDefaultWindow = size_t{1} << 17;
inline constexpr size_t kWindowCap = size_t{64} << 20;
// A window this long always settles at least its first decision (a frame's
// look-ahead is its length plus two), so the window never grows past the
// larger of this and the size asked for.
inline constexpr size_t kSettlingWindow = 2048;

// Room to leave in front of a block handed to FeedInPlace, so that what the
// walk kept of its last window fits there (else it copies, as Feed does):
// less than a window in Feed's windows; with WalkWholeBlocks nearly always
// only the part of a frame it could not settle yet.
inline constexpr size_t kRoomForWindows = kDefaultWindow;
inline constexpr size_t kRoomForWholeBlocks = size_t{16} << 10;

// A frame the whole-rest host confirms whatever follows: where, how long.
struct SettledFrame {
    int32_t pos;
    FrameShape shape;
};

class StreamWalker {
public:
    // A chunk call: works on bytes[0 .. length-1] in place and returns what
    // the library's chunk call returns.
    using ChunkCall = std::function<int32_t(uint8_t* bytes, int32_t length)>;
    // Receives the stream's bytes, dealt with, in order: a view of the
    // window itself, good until the sink returns.
    using Sink = std::function<void(const uint8_t* bytes, size_t count)>;

    // What a chunk call's visitor does to one frame (positions in `window`).
    using FrameCall = std::function<void(uint8_t* window, const Frame& frame)>;

    StreamWalker(ChunkCall call, Sink sink, size_t window = kDefaultWindow, size_t cap = kWindowCap);

    // Hands the frames the window's plan has settled to `visit` directly,
    // instead of walking them again with the chunk call: one scan serves
    // both. Only for a chunk call that is ScanFrames with a visitor doing
    // what `visit` does; the chunk call still takes the stream's end and
    // its tags.
    void VisitSettledFrames(FrameCall visit) { visit_ = std::move(visit); }

    // Adds bytes of the stream; whatever can be dealt with goes to the sink.
    void Feed(const uint8_t* bytes, size_t count);
    // The same for bytes the caller lets the walk work on where they stand:
    // the chunk calls change them there, and the `headroom` bytes before
    // them are the walk's to overwrite (what it kept of its last window
    // goes there), so that a window's bytes are not copied once more. The
    // windows and everything the sink sees are Feed's; the sink's views may
    // be of the caller's bytes. What is left over is kept as Feed keeps it;
    // the caller may reuse all of bytes[-headroom, count) once this returns.
    void FeedInPlace(uint8_t* bytes, size_t count, size_t headroom);
    // Lets FeedInPlace walk what it kept and each block handed to it as one
    // window, however long, instead of in Feed's windows: fewer copies, and
    // the same decisions (they never depend on the windows), but the sink
    // sees other views. Only for a walk whose sink nobody sees before the
    // walk has ended well (a count, a comparison): an output written as it
    // goes could hold other bytes when a late failure stops it.
    void WalkWholeBlocks() { wholeBlocks_ = true; }
    // The end of the stream: deals with the rest.
    void Finish();

    // Tags skipped at call starts (a leading ID3v2 tag and any right behind).
    int64_t TagBytes() const { return tagBytes_; }
    // The most values the window ever held, for tests of the memory bound.
    size_t PeakWindow() const { return peak_; }
    // Values listed, moved or handed to a chunk call so far, for tests that
    // the work stays linear in the stream.
    int64_t ValuesTouched() const { return touched_; }
    // The stream offset of `values`, a pointer a chunk call was handed.
    int64_t OffsetOf(const uint8_t* values) const { return done_ + (values - Data()); }

private:
    bool Step(bool final);
    void RunCalls(size_t from, size_t end, bool final);
    void Emit(size_t count);
    void MakeRoom(size_t count);
    size_t Size() const { return end_ - begin_; }
    // The window's first value: in the storage, or in the caller's bytes
    // during FeedInPlace.
    uint8_t* Data() { return (outside_ != nullptr ? outside_ : storage_.data()) + begin_; }
    const uint8_t* Data() const { return (outside_ != nullptr ? outside_ : storage_.data()) + begin_; }
    // Steps while the window holds at least a window's worth.
    void Settle();
    // A window that settled nothing grows (as far as its cap).
    void Grow();

    ChunkCall call_;
    FrameCall visit_;
    Sink sink_;
    size_t base_, cap_, target_;
    // The window is storage_[begin_, end_); values dealt with are dropped by
    // moving begin_, and the rest moves to the front only when the storage
    // runs out, so each value moves at most once per window's worth.
    std::vector<uint8_t> storage_;
    uint8_t* outside_ = nullptr;  // the caller's bytes hold the window instead
    bool wholeBlocks_ = false;
    size_t begin_ = 0, end_ = 0, peak_ = 0;
    int64_t touched_ = 0;
    int64_t done_ = 0;                  // stream offset of the window's start
    std::vector<SettledFrame> frames_;  // scratch for Step
    int64_t passThrough_ = 0;           // bytes of a tag still to copy as they come
    int64_t tagSize_ = 0;               // its whole size, for the message
    int64_t tagBytes_ = 0;
    bool copyRest_ = false;    // a call returned -1: the rest stays as it is
    bool atCallStart_ = true;  // the whole-rest host starts a call at the window's start
};

// Window size for tests: ZEPH_WINDOW in the environment, else the default.
size_t WindowFromEnvironment();

}  // namespace zeph::host
