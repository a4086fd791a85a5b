// SPDX-License-Identifier: BSD-2-Clause
#include "stream_walker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "mpeg/scanner.h"

namespace zeph::host {
namespace {

constexpr int32_t kId3First = 0x49;

static_assert(kSettlingWindow >= size_t{kMaxFrameLength} + 2 && kSettlingWindow >= 10);

bool TagHeaderAt(const uint8_t* v, size_t size)
{
    return size >= 3 && v[0] == kId3First && v[1] == 0x44 && v[2] == 0x33;
}

// The footer an ID3v2.4 tag of `size` bytes (its header's reckoning, as the
// scanner skips it) carries after it: part of the tag as a reader counts
// it, though the walk leaves those 10 bytes to the scanner.
int64_t FooterOf(const uint8_t* tag, int64_t size)
{
    return size >= 10 && tag[3] == 4 && (tag[5] & 0x10) != 0 ? 10 : 0;
}

// A visitor that changes nothing: the scanner's own reading of a tag header.
struct NoChange {
    void OnFrame(uint8_t*, const Frame&) {}
};

// Lists a window without changing it. It finds two things:
//  - the largest position where a fresh call continues exactly as a call on
//    the whole rest of the stream would: a position the walk reaches at the
//    top of its loop, past every position an earlier decision read or
//    depended on the length beyond, and not where a new call would see the
//    start of a tag (the one thing a call does differently at its first
//    position);
//  - how far the walk's decisions are settled whatever follows the window
//    (each decision reads at most its frame's length plus two positions
//    ahead, all inside the window), and the frames confirmed in that part.
struct Planner {
    const uint8_t* values;
    int64_t size;
    std::vector<SettledFrame>& frames;
    int64_t horizon = 0;
    int64_t best = 0;
    int64_t settled = 0;

    bool TagCouldStart(int64_t x) const
    {
        return x + 2 >= size || (values[x] == kId3First && values[x + 1] == 0x44 && values[x + 2] == 0x33);
    }
    void Consider(int64_t x)
    {
        if (x > 0 && x >= horizon && !TagCouldStart(x)) best = x;
    }
    void OnValues(int32_t begin, int32_t end)
    {
        settled = end;
        for (int64_t x = int64_t{end} - 1; x >= begin && x >= horizon && x > 0; --x)
            if (!TagCouldStart(x)) {
                best = x;
                return;
            }
    }
    void OnReject(int32_t pos, int32_t length)
    {
        Consider(pos);
        // A rejection read the two positions behind the announced frame, and
        // needed them inside the buffer; without a length, the header only.
        horizon = std::max(horizon, length > 0 ? int64_t{pos} + length + 2 : int64_t{pos} + 3);
        settled = int64_t{pos} + 3;
    }
    void OnFrame(uint8_t*, const Frame& f)
    {
        Consider(f.pos);
        // Confirmed by the end of the window: a longer buffer may decide
        // otherwise, so nothing from here on is safe or settled.
        if (f.how != Confirmation::NextSync) {
            horizon = std::numeric_limits<int64_t>::max();
            return;
        }
        horizon = std::max(horizon, int64_t{f.pos} + f.shape.length);
        settled = int64_t{f.pos} + f.shape.length;
        frames.push_back({f.pos, f.shape});
    }
};

}  // namespace

StreamWalker::StreamWalker(ChunkCall call, Sink sink, size_t window, size_t cap)
    : call_(std::move(call)),
      sink_(std::move(sink)),
      base_(std::max<size_t>(window, 1)),
      cap_(std::min<size_t>(std::max({cap, base_, kSettlingWindow}), std::numeric_limits<int32_t>::max())),
      target_(base_)
{
}

void StreamWalker::MakeRoom(size_t count)
{
    if (end_ + count <= storage_.size()) return;
    if (begin_ > 0) {
        std::memmove(storage_.data(), storage_.data() + begin_, Size());
        touched_ += static_cast<int64_t>(Size());
        end_ -= begin_;
        begin_ = 0;
    }
    // Twice the window, so that moving the rest to the front happens only
    // after a window's worth has been dealt with.
    if (end_ + count > storage_.size()) storage_.resize(std::max(2 * target_, end_ + count));
}

void StreamWalker::Feed(const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        if (passThrough_ > 0) {
            const size_t n =
                static_cast<size_t>(std::min<int64_t>(passThrough_, static_cast<int64_t>(count)));
            sink_(bytes, n);
            done_ += static_cast<int64_t>(n);
            bytes += n;
            count -= n;
            passThrough_ -= static_cast<int64_t>(n);
            continue;
        }
        if (copyRest_) {
            sink_(bytes, count);
            done_ += static_cast<int64_t>(count);
            return;
        }
        const size_t take = std::min(count, target_ - Size());
        MakeRoom(take);
        std::memcpy(storage_.data() + end_, bytes, take);
        end_ += take;
        peak_ = std::max(peak_, Size());
        bytes += take;
        count -= take;
        Settle();
    }
}

void StreamWalker::Settle()
{
    while (!copyRest_ && passThrough_ == 0 && Size() >= target_) {
        if (Step(false))
            target_ = base_;
        else
            Grow();
    }
}

void StreamWalker::Grow()
{
    // Only a window shorter than kSettlingWindow settles nothing.
    if (target_ >= cap_) throw std::logic_error("the window settles nothing at its cap");
    target_ = std::min(cap_, Size() * 2);
}

void StreamWalker::FeedInPlace(uint8_t* bytes, size_t count, size_t headroom)
{
    const size_t kept = Size();
    if (passThrough_ > 0 || copyRest_ || kept > headroom || kept + count < target_ ||
        (wholeBlocks_ && kept + count > cap_)) {
        Feed(bytes, count);
        return;
    }
    // The windows are the ones Feed would make, one after the other, each
    // where its bytes stand (or, with whole blocks, what was kept and the
    // whole block as one window): what was kept, moved in front of the new
    // bytes, and then the new bytes themselves.
    uint8_t* start = bytes - kept;
    if (kept > 0) std::memcpy(start, storage_.data() + begin_, kept);
    touched_ += static_cast<int64_t>(kept);
    const size_t limit = kept + count;
    outside_ = start;
    begin_ = 0;
    end_ = wholeBlocks_ ? limit : std::min(limit, target_);
    bool settledNothing = false;
    try {
        while (!copyRest_ && passThrough_ == 0 && Size() >= target_) {
            peak_ = std::max(peak_, Size());
            if (!Step(false)) {
                settledNothing = true;
                break;
            }
            target_ = base_;
            // A tag that runs on, or a rest to pass as it stands: the bytes
            // behind the window go to Feed, which takes them so.
            if (copyRest_ || passThrough_ > 0) break;
            // Feed tops the window up to a window's worth; it never drops
            // what the window holds.
            if (!wholeBlocks_) end_ = std::max(end_, std::min(limit, begin_ + target_));
        }
    } catch (...) {
        outside_ = nullptr;
        begin_ = end_ = 0;
        throw;
    }
    // The window's rest goes to the storage, as Feed keeps it, and the bytes
    // not yet taken into a window follow as Feed takes them.
    const uint8_t* rest = outside_ + begin_;
    const size_t left = Size();
    const uint8_t* more = outside_ + end_;
    const size_t moreCount = limit - end_;
    outside_ = nullptr;
    begin_ = end_ = 0;
    if (left > 0) {
        MakeRoom(left);
        std::memcpy(storage_.data(), rest, left);
    }
    end_ = left;
    touched_ += static_cast<int64_t>(left);
    if (settledNothing) Grow();
    if (moreCount > 0) Feed(more, moreCount);
}

void StreamWalker::Finish()
{
    while (passThrough_ == 0 && !copyRest_ && Size() > 0) Step(true);
    if (passThrough_ > 0)
        throw StreamError("ID3v2 tag size " + std::to_string(tagSize_) + " runs past the end of the file");
}

// Deals with a first part of the window exactly as the whole-rest host
// would; false when the window is too short to settle anything yet.
bool StreamWalker::Step(bool final)
{
    uint8_t* v = Data();
    const size_t w = Size();
    // Too little to tell a tag header from anything else.
    if (!final && w < 10) return false;

    if (atCallStart_ && TagHeaderAt(v, w)) {
        // Back-to-back tags, each read where the whole-rest host's call
        // starts (a call on a tag reads its header only and changes nothing).
        size_t n = 0;
        while (n < w && TagHeaderAt(v + n, w - n)) {
            if (!final && w - n < 10) break;
            NoChange none;
            const int32_t r = ScanFrames(v + n, static_cast<int32_t>(w - n), none);
            if (r == -1) {
                // A header cut short by the end: the rest stays as it is.
                copyRest_ = true;
                n = w;
                break;
            }
            const int64_t size = -int64_t{r};
            tagBytes_ += size + FooterOf(v + n, size);
            if (size > static_cast<int64_t>(w - n)) {
                if (final)
                    throw StreamError("ID3v2 tag size " + std::to_string(size) +
                                      " runs past the end of the file");
                // The call after the tag starts right behind it.
                tagSize_ = size;
                passThrough_ = size - static_cast<int64_t>(w - n);
                n = w;
                break;
            }
            n += static_cast<size_t>(size);
        }
        Emit(n);
        return true;
    }
    // From here on the window's start is a call start no longer: that is
    // only ever behind a tag.
    atCallStart_ = false;
    if (TagHeaderAt(v, w)) {
        // Not a call start: the walk passes over 0x49 like any value, and
        // goes on from the next position exactly as a fresh call there would.
        Emit(1);
        return true;
    }
    if (final) {
        RunCalls(0, w, true);
        Emit(w);
        return true;
    }

    frames_.clear();
    Planner plan{v, static_cast<int64_t>(w), frames_};
    ScanFrames(v, static_cast<int32_t>(w), plan);
    touched_ += static_cast<int64_t>(w);
    if (plan.best > 0) {
        if (visit_) {
            // The calls up to `best` make the plan's decisions there: they
            // confirm the frames it settled before `best`, and no others
            // (the last one's end may be `best` itself, which confirms it).
            for (const SettledFrame& f : frames_) {
                if (f.pos >= plan.best) break;
                visit_(v, Frame{f.pos, f.shape, Confirmation::NextSync});
            }
        } else {
            RunCalls(0, static_cast<size_t>(plan.best), false);
        }
        Emit(static_cast<size_t>(plan.best));
        return true;
    }
    if (plan.settled == 0) return false;
    if (visit_) {
        for (const SettledFrame& f : frames_) visit_(v, Frame{f.pos, f.shape, Confirmation::NextSync});
        Emit(static_cast<size_t>(plan.settled));
        return true;
    }
    // No position where a fresh call continues as the whole-rest host's: hand
    // over the settled frames, each run of back-to-back ones as one range (a
    // call on it confirms each frame by the next and the last by the range's
    // end); every other settled value is passed over unchanged.
    for (size_t i = 0; i < frames_.size();) {
        const size_t from = static_cast<size_t>(frames_[i].pos);
        size_t end = from + static_cast<size_t>(frames_[i].shape.length);
        for (++i; i < frames_.size() && static_cast<size_t>(frames_[i].pos) == end; ++i)
            end += static_cast<size_t>(frames_[i].shape.length);
        RunCalls(from, end, false);
    }
    Emit(static_cast<size_t>(plan.settled));
    return true;
}

// The whole-stream host over window[from, end): calls on the rest, re-called
// from each result.
void StreamWalker::RunCalls(size_t from, size_t end, bool final)
{
    uint8_t* v = Data();
    size_t off = from;
    while (off < end) {
        const auto rest = static_cast<int32_t>(end - off);
        const int32_t r = call_(v + off, rest);
        touched_ += rest;
        if (r == -1) {
            if (!final) throw std::logic_error("chunk call stopped before a safe cut");
            break;
        }
        if (r <= -10) {
            const int64_t n = -int64_t{r};
            if (n > rest) {
                if (!final) throw std::logic_error("tag across a safe cut");
                throw StreamError("ID3v2 tag size " + std::to_string(n) + " runs past the end of the file");
            }
            tagBytes_ += n + FooterOf(v + off, n);
            off += static_cast<size_t>(n);
            continue;
        }
        if (r <= 0 || r > rest) throw std::logic_error("chunk call returned " + std::to_string(r));
        off += static_cast<size_t>(r);
    }
}

void StreamWalker::Emit(size_t count)
{
    if (count == 0) return;
    // The sink sees the window itself: nothing is copied on the way out.
    const uint8_t* from = Data();
    begin_ += count;
    done_ += static_cast<int64_t>(count);
    sink_(from, count);
}

size_t WindowFromEnvironment()
{
#if !defined(ZEPH_TEST_SEAMS)
    return kDefaultWindow;  // shipped builds read no test settings
#else
    const char* s = std::getenv("ZEPH_WINDOW");
    if (s == nullptr || *s == '\0') return kDefaultWindow;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(s, &end, 10);
    if (*end != '\0' || n == 0 || n > kWindowCap) return kDefaultWindow;
    return static_cast<size_t>(n);
#endif
}

}  // namespace zeph::host
