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

// Lists a window without changing it and finds the largest position where a
// fresh call continues exactly as a call on the whole rest of the stream
// would: a position the walk reaches at the top of its loop, past every
// position an earlier decision read or depended on the length beyond, and
// not where a new call would see the start of a tag (the one thing a call
// does differently at its first position).
struct CutFinder {
    const int32_t* values;
    int64_t size;
    int64_t horizon = 0;
    int64_t best = 0;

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
    }
    void OnFrame(int32_t*, const Frame& f)
    {
        Consider(f.pos);
        // Confirmed by the end of the window: a longer buffer may decide
        // otherwise, so nothing from here on is safe.
        horizon = std::max(horizon, f.how == Confirmation::NextSync ? int64_t{f.pos} + f.shape.length
                                                                    : std::numeric_limits<int64_t>::max());
    }
};

std::string SizeText(size_t bytes)
{
    if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

StreamWalker::StreamWalker(ChunkCall call, Sink sink, size_t window, size_t cap)
    : call_(std::move(call)),
      sink_(std::move(sink)),
      base_(std::max<size_t>(window, 1)),
      cap_(std::min<size_t>(std::max(cap, base_), std::numeric_limits<int32_t>::max())),
      target_(base_)
{
}

void StreamWalker::Feed(const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        if (passThrough_ > 0) {
            const size_t n =
                static_cast<size_t>(std::min<int64_t>(passThrough_, static_cast<int64_t>(count)));
            sink_(bytes, n);
            bytes += n;
            count -= n;
            passThrough_ -= static_cast<int64_t>(n);
            continue;
        }
        if (copyRest_) {
            sink_(bytes, count);
            return;
        }
        const size_t take = std::min(count, target_ - size_);
        // The storage only grows, so appending never clears values first.
        if (window_.size() < target_) window_.resize(target_);
        int32_t* __restrict to = window_.data() + size_;
        for (size_t i = 0; i < take; ++i) to[i] = bytes[i];
        size_ += take;
        bytes += take;
        count -= take;
        while (!copyRest_ && passThrough_ == 0 && size_ >= target_) {
            if (Step()) {
                target_ = base_;
            } else {
                if (target_ >= cap_)
                    throw StreamError("cannot find a safe chunk boundary within " + SizeText(cap_));
                target_ = std::min(cap_, size_ * 2);
            }
        }
    }
}

void StreamWalker::Finish()
{
    if (passThrough_ > 0)
        throw StreamError("ID3v2 tag size " + std::to_string(tagSize_) + " runs past the end of the file");
    if (!copyRest_) RunCalls(size_, true);
    Emit(size_);
}

bool StreamWalker::Step()
{
    const size_t w = size_;
    // Too little to tell a tag header from anything else.
    if (w < 10) return false;
    int32_t* v = window_.data();
    const int32_t length = static_cast<int32_t>(w);

    if (w >= 3 && v[0] == kId3First && v[1] == 0x44 && v[2] == 0x33) {
        // A call here reads the tag header only and changes nothing.
        const int32_t r = call_(v, length);
        if (r == -1) {
            copyRest_ = true;
            Emit(w);
            return true;
        }
        if (r > -10) throw std::logic_error("chunk call on a tag returned " + std::to_string(r));
        const int64_t n = -int64_t{r};
        tagBytes_ += n;
        if (n <= length) {
            Emit(static_cast<size_t>(n));
        } else {
            tagSize_ = n;
            passThrough_ = n - length;
            Emit(w);
        }
        return true;
    }

    CutFinder finder{v, length};
    ScanFrames(v, length, finder);
    if (finder.best == 0) return false;
    RunCalls(static_cast<size_t>(finder.best), false);
    Emit(static_cast<size_t>(finder.best));
    return true;
}

// The whole-stream host over window[0, end): calls on the rest, re-called
// from each result.
void StreamWalker::RunCalls(size_t end, bool final)
{
    int32_t* v = window_.data();
    size_t off = 0;
    while (off < end) {
        const auto rest = static_cast<int32_t>(end - off);
        const int32_t r = call_(v + off, rest);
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
            tagBytes_ += n;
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
    if (out_.size() < count) out_.resize(count);
    // Plain pointers so that the narrowing loop vectorizes.
    const int32_t* __restrict from = window_.data();
    uint8_t* __restrict to = out_.data();
    for (size_t i = 0; i < count; ++i) to[i] = static_cast<uint8_t>(from[i]);
    std::memmove(window_.data(), window_.data() + count, (size_ - count) * sizeof(int32_t));
    size_ -= count;
    sink_(out_.data(), count);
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
