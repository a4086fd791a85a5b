// SPDX-License-Identifier: BSD-2-Clause
#include "self_check.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "mpeg/scanner.h"

namespace zeph::host {
namespace {

// Queued bytes past which the encoder waits for the check.
[[maybe_unused]] constexpr size_t kQueueLimit = size_t{4} << 20;  // unused without the thread

// Regions are half-open stream ranges: a frame at `pos` with 3 blocks ends at pos + kBlockOffset +
// 48.
int64_t BlockRegionEnd(int64_t pos, const Frame& f)
{
    return pos + kBlockOffset + 16 * int64_t{f.shape.blocks};
}

}  // namespace

SelfCheck::SelfCheck(const CipherState& content, size_t window)
    : content_(content),
      walker_([this](int32_t* v, int32_t n) { return DecoderCall(v, n); },
              [this](const uint8_t* p, size_t n) { Compare(p, n); }, window)
{
#if !defined(ZEPH_SELF_CHECK_INLINE)
    // Signals are the encoder thread's business (its cleanup on a caught
    // signal): the check thread starts with all of them blocked.
    sigset_t all, old;
    // A thread inherits the mask of the thread that creates it, so the block has to be in place
    // before the start and the old mask comes back right after.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    worker_ = std::thread([this] { Work(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
}

// Abandons whatever is still queued: `stopped_` makes Work leave at its next turn, and `ended_`
// wakes it when the queue is empty. After Finish the thread is already joined and this does
// nothing more.
SelfCheck::~SelfCheck()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        ended_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// Blocks while the queue is full. The limit is tested before the event is added, so one event may
// overshoot it: with 3 MiB queued, a 2 MiB block still goes in, and the next waits until less than
// 4 MiB is left.
void SelfCheck::Push(Event e)
{
#if defined(ZEPH_SELF_CHECK_INLINE)
    // A build without threads (the web page's module) applies each event
    // as it comes, in the order the thread would.
    if (error_ != nullptr) return;
    try {
        Apply(e);
    } catch (...) {
        error_ = std::current_exception();
    }
#else
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queuedBytes_ < kQueueLimit || error_ != nullptr; });
    // After a failure the check's result is decided: nothing more to do.
    if (error_ != nullptr) return;
    // Capacity is counted, not size, as a reused buffer can hold more than it carries. Moving a
    // vector keeps its capacity, so Work subtracts the same amount.
    queuedBytes_ += e.bytes.capacity() + e.encoded.capacity() * sizeof(Range);
    queue_.push_back(std::move(e));
    lock.unlock();
    changed_.notify_all();
#endif
}

// Holds the lock only to take an event; Apply runs without it, so the encoder can go on queueing.
// With `ended_` alone the queue is drained first.
void SelfCheck::Work()
{
    for (;;) {
        Event e;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !queue_.empty() || ended_; });
            if (stopped_ || queue_.empty()) return;
            e = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= e.bytes.capacity() + e.encoded.capacity() * sizeof(Range);
        }
        changed_.notify_all();
        try {
            Apply(e);
            if (e.bytes.capacity() > 0) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (spare_.size() < 6) spare_.push_back(std::move(e.bytes));
            }
        } catch (...) {
            // Keeps the exception for Finish to rethrow. The notification frees a Push waiting for
            // room, which then sees `error_` and gives up.
            const std::lock_guard<std::mutex> lock(mutex_);
            error_ = std::current_exception();
            queue_.clear();
            queuedBytes_ = 0;
            changed_.notify_all();
            return;
        }
    }
}

// Order matters: the input and the encoder's frame list for a stretch must be applied before its
// output, since feeding the walker consults both at once.
void SelfCheck::Apply(Event& e)
{
    switch (e.kind) {
        case Event::Kind::Input:
            clear_.insert(clear_.end(), e.bytes.begin(), e.bytes.end());
            break;
        case Event::Kind::Encoded:
            encoded_.insert(encoded_.end(), e.encoded.begin(), e.encoded.end());
            break;
        case Event::Kind::Output:
            walker_.Feed(e.bytes.data(), e.bytes.size());
            break;
    }
}

// Buffers go round between the two threads instead of being allocated
// (and their pages faulted in) for each block.
void SelfCheck::PushBytes(Event::Kind kind, const uint8_t* bytes, size_t count)
{
    Event e{kind, {}, {}};
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_.empty()) {
            e.bytes = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // The bytes are copied, so the caller may reuse its buffer as soon as the call returns.
    e.bytes.assign(bytes, bytes + count);
    Push(std::move(e));
}

void SelfCheck::Input(const uint8_t* bytes, size_t count)
{
    PushBytes(Event::Kind::Input, bytes, count);
}

void SelfCheck::Output(const uint8_t* bytes, size_t count)
{
    PushBytes(Event::Kind::Output, bytes, count);
}

void SelfCheck::BeforeEncipher(const int32_t* values, int32_t length, int64_t at)
{
    struct Lister {
        std::vector<Range>& out;
        int64_t at;
        void OnFrame(int32_t*, const Frame& f)
        {
            // Positions are made absolute so that they can be matched with the decoder's walk,
            // whose windows may be cut elsewhere: with `at` 1000, a frame at index 417 is listed
            // at 1417.
            const int64_t pos = at + f.pos;
            out.push_back({pos, BlockRegionEnd(pos, f)});
        }
    } lister{listed_, at};
    listed_.clear();
    // The walk changes nothing here; the cast only fits the scanner's type.
    ScanFrames(const_cast<int32_t*>(values), length, lister);
    if (!listed_.empty()) Push(Event{Event::Kind::Encoded, {}, listed_});
}

int32_t SelfCheck::DecoderCall(int32_t* values, int32_t length)
{
    struct Visitor {
        SelfCheck& self;
        int64_t at;
        void OnFrame(int32_t* v, const Frame& f)
        {
            if (self.frames++ == 0) self.anyFrame_.store(true, std::memory_order_relaxed);
            const int64_t pos = at + f.pos;
            // The encoder's frames behind this one were never the decoder's:
            // their output is compared as it stands.
            while (!self.encoded_.empty() && self.encoded_.front().pos < pos) self.encoded_.pop_front();
            if (!self.encoded_.empty() && self.encoded_.front().pos == pos) {
                self.encoded_.pop_front();
                // The first frame both walks find is really deciphered and compared, which tests
                // the key state. Later ones stay enciphered and their block regions go to `same_`
                // for Compare to pass over. A frame only this walk finds is deciphered too, so the
                // damage a decoder would do shows up as a difference.
                if (self.keyChecked_) {
                    self.same_.push_back({pos + kBlockOffset, BlockRegionEnd(pos, f)});
                    return;
                }
                self.keyChecked_ = true;
            }
            DecryptBlocks(self.content_, v + f.pos + kBlockOffset, f.shape.blocks);
        }
    } visitor{*this, walker_.OffsetOf(values)};
    return ScanFrames(values, length, visitor);
}

// Compares output bytes (as the decoder leaves them) with the input, but
// for block regions both walks agree on.
void SelfCheck::Compare(const uint8_t* bytes, size_t count)
{
    // `checked_` is the stream position of bytes[0]. With it at 0, 1000 bytes and a region {140,
    // 556}, 140 bytes are matched, 416 skipped and 444 matched.
    const int64_t end = checked_ + static_cast<int64_t>(count);
    while (checked_ < end) {
        int64_t upTo = end;
        if (!same_.empty()) {
            const Range& r = same_.front();
            if (r.pos <= checked_) {
                const int64_t skip = std::min(end, r.end) - checked_;
                if (static_cast<size_t>(skip) > clear_.size() - head_)
                    throw std::logic_error("self-check ran ahead of the input");
                head_ += static_cast<size_t>(skip);
                bytes += skip;
                checked_ += skip;
                // A region running past these bytes stays in front, and the next call skips the
                // rest of it.
                if (checked_ >= r.end) same_.pop_front();
                continue;
            }
            upTo = std::min(end, r.pos);
        }
        const auto n = static_cast<size_t>(upTo - checked_);
        Match(bytes, n);
        bytes += n;
        checked_ = upTo;
    }
    // Drops used input only when it is over 1 MiB and more than half of the buffer, so each erase
    // moves fewer bytes than it frees.
    if (head_ > (size_t{1} << 20) && head_ * 2 > clear_.size()) {
        clear_.erase(clear_.begin(), clear_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

// A difference is counted, not thrown; only missing input throws. Compare advances `checked_`
// afterwards, so here it still names the position of bytes[0].
void SelfCheck::Match(const uint8_t* bytes, size_t count)
{
    if (count > clear_.size() - head_) throw std::logic_error("self-check ran ahead of the input");
    const uint8_t* want = clear_.data() + head_;
    if (std::memcmp(bytes, want, count) != 0)
        for (size_t i = 0; i < count; ++i)
            if (bytes[i] != want[i]) {
                if (firstInexact < 0) firstInexact = checked_ + static_cast<int64_t>(i);
                ++inexactBytes;
            }
    head_ += count;
}

void SelfCheck::Finish()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    // Once the thread is joined, its state can be used here without the lock. The walker must
    // finish before the last test, as that sends its remaining window through Compare.
    if (error_ != nullptr) std::rethrow_exception(error_);
    walker_.Finish();
    if (clear_.size() != head_) throw std::logic_error("self-check fell behind the input");
}

}  // namespace zeph::host
