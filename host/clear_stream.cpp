// SPDX-License-Identifier: BSD-2-Clause
#include "clear_stream.h"

#include <algorithm>
#include <cstring>

#include "error.h"
#include "stream_census.h"
#include "support/secure_wipe.h"

namespace zeph::host {
namespace {

// A range further ahead than this is reached by a restart, not by walking.
constexpr int64_t kWalkAhead = int64_t{4} << 20;
// Clear bytes kept behind the range last read: a parser reads a little
// behind itself now and then.
constexpr int64_t kKeepBehind = int64_t{256} << 10;
// Stored bytes kept for the end warning: decode's tail (stream_census.h)
// is at most twice 64 KiB.
constexpr size_t kTailKeep = size_t{128} << 10;
// The least the end check looks at. Ended adds a last read shorter than this, so it asks for less
// than 128 KiB, which kTailKeep covers.
constexpr size_t kCensusTail = size_t{64} << 10;

}  // namespace

ClearStream::ClearStream(const host::FileHeader& head, const CipherState& content)
    : head_(head), content_(std::make_unique<CipherState>(content))
{
    // Read and Feed never hold more than kReadChunk here, so this one allocation lasts as long as
    // the stream, and the destructor's wipe over capacity() reaches what clear() left behind.
    chunk_.reserve(kReadChunk);
}

ClearStream::~ClearStream()
{
    // The walk was given pointers to the cipher state and the index, so it goes before the state
    // is wiped.
    walk_.reset();
    SecureWipe(content_.get(), sizeof(CipherState));
    SecureWipe(cache_.data(), cache_.size());
    SecureWipe(chunk_.data(), chunk_.capacity());
}

// Drops the walk in progress with its cache, tail and kept failure. index_ stays, so what earlier
// walks listed still serves later seeks. Without deciphering, the walk gets no cipher state and
// its bytes are dropped: it only fills the index.
void ClearStream::StartWalk(int64_t from, bool deciphering)
{
    walk_ = std::make_unique<host::BodyWalk>(deciphering ? content_.get() : nullptr, from, &index_,
                                             [this, deciphering](int64_t at, const uint8_t* p, size_t n) {
                                                 if (deciphering) Clear(at, p, n);
                                             });
    storedAt_ = from;
    ended_ = false;
    failure_.clear();
    cache_.clear();
    cacheAt_ = from;
    chunk_.clear();
    tail_.clear();
    // Decode's tail starts with the header: a walk from the start has it.
    tailAt_ = from == 0 ? 0 : static_cast<int64_t>(host::kFileHeaderSize) + from;
    if (from == 0)
        tail_.assign(head_.bytes.begin(), head_.bytes.begin() + static_cast<std::ptrdiff_t>(head_.got));
}

void ClearStream::Clear(int64_t at, const uint8_t* p, size_t n)
{
    // Pushed bytes bypass the cache. With skipTo_ at 1200, a run of 500 at 1000 loses its first
    // 200 and goes out as 300 bytes at 1200.
    if (pushing_ != nullptr) {
        const int64_t end = at + static_cast<int64_t>(n);
        if (end <= skipTo_) return;
        const int64_t skip = std::max<int64_t>(0, skipTo_ - at);
        (*pushing_)(at + skip, p + skip, n - static_cast<size_t>(skip));
        return;
    }
    if (cache_.empty()) cacheAt_ = at;
    cache_.insert(cache_.end(), p, p + n);
}

void ClearStream::FeedWalk(const uint8_t* bytes, size_t count)
{
    tail_.insert(tail_.end(), bytes, bytes + count);
    if (tail_.size() > 2 * kTailKeep) {
        const size_t drop = tail_.size() - kTailKeep;
        tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(drop));
        tailAt_ += static_cast<int64_t>(drop);
    }
    storedAt_ += static_cast<int64_t>(count);
    walk_->Feed(bytes, count);
}

// A StreamError is kept, not thrown, so that callers can first hand out the clear bytes before it.
// `pull` is null when pushing: the warning then rests on the tail already held.
void ClearStream::Ended(const Pull* pull)
{
    ended_ = true;
    try {
        walk_->Finish();
    } catch (const host::StreamError& e) {
        failure_ = e.what();
        failureCode_ = e.code();
    }
    // The tail decode looks at for a last frame cut short: what its reads
    // (the header, then 1 MiB at a time) leave in it.
    const int64_t fileSize = static_cast<int64_t>(host::kFileHeaderSize) + storedAt_;
    const int64_t body = storedAt_;
    const int64_t chunk = static_cast<int64_t>(kReadChunk);
    // Size of the last read. For a body of 1 MiB + 10,000 bytes it is 10,000, under 64 KiB, so
    // `want` is 65,536 + 10,000 = 75,536; with a remainder of 200,000 `want` is 65,536.
    const int64_t last = body == 0 ? 0 : (body % chunk == 0 ? chunk : body % chunk);
    const int64_t census = static_cast<int64_t>(kCensusTail);
    const int64_t want = std::min(fileSize, census + (last < census ? last : 0));
    const int64_t from = fileSize - want;
    if (from < tailAt_ && pull != nullptr) {
        // A walk from a restart point near the end: the rest from the file.
        std::vector<uint8_t> bytes(static_cast<size_t>(want));
        // Header bytes at the front of the wanted range, nonzero only if it begins inside the
        // header. They come from head_, as `pull` knows body offsets only.
        const int64_t headPart = std::max<int64_t>(0, static_cast<int64_t>(host::kFileHeaderSize) - from);
        std::copy_n(head_.bytes.begin() + from, headPart, bytes.begin());
        const int64_t bodyFrom = from + headPart - static_cast<int64_t>(host::kFileHeaderSize);
        size_t got = static_cast<size_t>(headPart);
        while (got < bytes.size()) {
            const size_t n = (*pull)(bodyFrom + static_cast<int64_t>(got) - headPart, bytes.data() + got,
                                     bytes.size() - got);
            if (n == 0) break;
            got += n;
        }
        tail_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(got));
        tailAt_ = from;
    }
    host::StreamTail tail;
    // tail_ may begin before the wanted range; those bytes stay out, so that `cut` counts from
    // max(from, tailAt_).
    const int64_t skip = std::max<int64_t>(0, from - tailAt_);
    if (skip < static_cast<int64_t>(tail_.size()))
        tail.Add(tail_.data() + skip, tail_.size() - static_cast<size_t>(skip));
    const int64_t cut = tail.CutInsideFrame();
    endWarning_ = cut < 0 ? "" : host::EndsInsideFrame(std::max(from, tailAt_) + cut);
}

size_t ClearStream::Read(int64_t offset, uint8_t* out, size_t size, const Pull& pull)
{
    const int64_t end = offset + static_cast<int64_t>(size);
    auto cacheEnd = [this] { return cacheAt_ + static_cast<int64_t>(cache_.size()); };
    // The walk cannot go back, so an offset before the cache needs a new one, as does an offset
    // over 4 MiB past its end. What lies between is reached by feeding the present walk.
    if (!walk_ || offset < cacheAt_ || offset > cacheEnd() + kWalkAhead) {
        if (offset > index_.WalkedTo() + kWalkAhead) {
            // Far ahead of all walks so far: list (no decipherment) up to
            // there, for a restart point near it.
            StartWalk(index_.RestartFor(index_.WalkedTo()), false);
            while (index_.WalkedTo() < offset) {
                chunk_.resize(kReadChunk);
                const size_t n = pull(storedAt_, chunk_.data(), chunk_.size());
                if (n == 0) break;
                FeedWalk(chunk_.data(), n);
            }
        }
        StartWalk(index_.RestartFor(offset), true);
    }
    while (cacheEnd() < end && !ended_) {
        chunk_.resize(kReadChunk);
        const size_t n = pull(storedAt_, chunk_.data(), chunk_.size());
        if (n == 0) {
            Ended(&pull);
            break;
        }
        FeedWalk(chunk_.data(), n);
        // What lies well behind the range asked for goes.
        if (const int64_t drop = offset - kKeepBehind - cacheAt_; drop > 0) {
            // With `offset` at 10 MiB and cacheAt_ at 9 MiB, 768 KiB go. While the walk is still
            // far short of `offset` the whole cache goes, so the stretch on the way does not pile
            // up.
            const size_t d =
                static_cast<size_t>(std::min<int64_t>(drop, static_cast<int64_t>(cache_.size())));
            cache_.erase(cache_.begin(), cache_.begin() + static_cast<std::ptrdiff_t>(d));
            cacheAt_ += static_cast<int64_t>(d);
        }
    }
    // Zero or less when the stream ended at or before `offset`. If the clear bytes end at 5000
    // with a failure, a read of 400 at 4800 returns 200 and the next, at 5000, throws.
    const int64_t have = std::min(end, cacheEnd()) - offset;
    if (have <= 0) {
        if (!failure_.empty()) throw host::StreamError(failure_, failureCode_);
        return 0;
    }
    std::memcpy(out, cache_.data() + (offset - cacheAt_), static_cast<size_t>(have));
    return static_cast<size_t>(have);
}

// StartWalk also empties chunk_, so stored bytes collected before the seek never reach the new
// walk.
void ClearStream::Restart(int64_t from, int64_t skipTo)
{
    StartWalk(from, true);
    skipTo_ = skipTo;
}

void ClearStream::Feed(const uint8_t* bytes, size_t count, const Push& push)
{
    if (!walk_) StartWalk(0, true);
    pushing_ = &push;
    try {
        while (count > 0) {
            // Bytes wait in chunk_ until it holds 1 MiB: of two feeds of 700 KiB the first pushes
            // nothing, the second completes the chunk with 324 KiB and leaves 376 KiB waiting.
            const size_t n = std::min(count, kReadChunk - chunk_.size());
            chunk_.insert(chunk_.end(), bytes, bytes + n);
            bytes += n;
            count -= n;
            if (chunk_.size() == kReadChunk) {
                FeedWalk(chunk_.data(), chunk_.size());
                chunk_.clear();
            }
        }
    } catch (...) {
        // The pointer is to the caller's object and must not outlive the call; while set, it also
        // steers Clear away from the cache.
        pushing_ = nullptr;
        throw;
    }
    pushing_ = nullptr;
}

void ClearStream::Finish(const Push& push)
{
    if (!walk_) StartWalk(0, true);
    pushing_ = &push;
    try {
        if (!chunk_.empty()) FeedWalk(chunk_.data(), chunk_.size());
        chunk_.clear();
        // Runs with pushing_ still set, so clear bytes the walk hands over while finishing reach
        // `push` before the failure is thrown below.
        Ended(nullptr);
    } catch (...) {
        pushing_ = nullptr;
        throw;
    }
    pushing_ = nullptr;
    if (!failure_.empty()) throw host::StreamError(failure_, failureCode_);
}

}  // namespace zeph::host
