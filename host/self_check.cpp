// SPDX-License-Identifier: BSD-2-Clause
#include "self_check.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "mpeg/scanner.h"
#include "threads.h"

namespace zeph::host {
namespace {

// Queued bytes past which the encoder waits for the check.
constexpr size_t kQueueLimit = size_t{4} << 20;

int64_t BlockRegionEnd(int64_t pos, const Frame& f)
{
    return pos + kBlockOffset + 16 * int64_t{f.shape.blocks};
}

}  // namespace

SelfCheck::SelfCheck(const CipherState& content, size_t window, StreamWalker::Sink write)
    : content_(content),
      write_(std::move(write)),
      walker_([this](uint8_t* v, int32_t n) { return DecoderCall(v, n); },
              [this](const uint8_t* p, size_t n) { Compare(p, n); }, window),
      // With a processor of its own only: else the check (and the writing)
      // runs inline, as the encoder hands it its work.
      stage_([this](Event& e) { Apply(e); }, kQueueLimit, Processors() >= 2)
{
    // The comparison is all the check's walk gives: whole blocks will do.
    walker_.WalkWholeBlocks();
    walker_.VisitSettledFrames(
        [this](uint8_t* v, const Frame& f) { DecoderFrame(v, f, walker_.OffsetOf(v) + f.pos); });
}

void SelfCheck::Apply(Event& e)
{
    switch (e.kind) {
        case Event::Kind::Input:
            waiting_ += e.input->size();
            clear_.push_back(std::move(e.input));
            break;
        case Event::Kind::Encoded:
            encoded_.insert(encoded_.end(), e.encoded.begin(), e.encoded.end());
            break;
        case Event::Kind::Output: {
            // Written first: the walk then deciphers the block in place.
            uint8_t* const bytes = e.bytes.data() + kRoomForWholeBlocks;
            const size_t count = e.bytes.size() - kRoomForWholeBlocks;
            write_(bytes, count);
            walker_.FeedInPlace(bytes, count, kRoomForWholeBlocks);
            break;
        }
    }
}

// Buffers go round between the two threads instead of being allocated
// (and their pages faulted in) for each block.
// Each output block with room in front, so that the check's walk takes it
// where it stands once it is written.
void SelfCheck::PushBytes(Event::Kind kind, const uint8_t* bytes, size_t count)
{
    Event e{kind, stage_.Buffer(), {}, {}};
    e.bytes.resize(kRoomForWholeBlocks + count);
    std::memcpy(e.bytes.data() + kRoomForWholeBlocks, bytes, count);
    stage_.Push(std::move(e));
}

void SelfCheck::Input(Shared bytes)
{
    stage_.Push(Event{Event::Kind::Input, {}, {}, std::move(bytes)});
}

void SelfCheck::Output(const uint8_t* bytes, size_t count)
{
    PushBytes(Event::Kind::Output, bytes, count);
}

void SelfCheck::BeforeEncipher(const uint8_t* values, int32_t length, int64_t at)
{
    struct Lister {
        std::vector<Range>& out;
        int64_t at;
        void OnFrame(uint8_t*, const Frame& f)
        {
            const int64_t pos = at + f.pos;
            out.push_back({pos, BlockRegionEnd(pos, f)});
        }
    } lister{listed_, at};
    listed_.clear();
    // The walk changes nothing here; the cast only fits the scanner's type.
    ScanFrames(const_cast<uint8_t*>(values), length, lister);
    if (!listed_.empty()) stage_.Push(Event{Event::Kind::Encoded, {}, listed_, {}});
}

int32_t SelfCheck::DecoderCall(uint8_t* values, int32_t length)
{
    struct Visitor {
        SelfCheck& self;
        int64_t at;
        void OnFrame(uint8_t* v, const Frame& f) { self.DecoderFrame(v, f, at + f.pos); }
    } visitor{*this, walker_.OffsetOf(values)};
    return ScanFrames(values, length, visitor);
}

void SelfCheck::DecoderFrame(uint8_t* v, const Frame& f, int64_t pos)
{
    if (frames++ == 0) anyFrame_.store(true, std::memory_order_relaxed);
    // The encoder's frames behind this one were never the decoder's:
    // their output is compared as it stands.
    while (!encoded_.empty() && encoded_.front().pos < pos) encoded_.pop_front();
    if (!encoded_.empty() && encoded_.front().pos == pos) {
        encoded_.pop_front();
        if (keyChecked_) {
            same_.push_back({pos + kBlockOffset, BlockRegionEnd(pos, f)});
            return;
        }
        keyChecked_ = true;
    }
    DecryptBlocks(content_, v + f.pos + kBlockOffset, f.shape.blocks);
}

// Compares output bytes (as the decoder leaves them) with the input, but
// for block regions both walks agree on.
void SelfCheck::Compare(const uint8_t* bytes, size_t count)
{
    const int64_t end = checked_ + static_cast<int64_t>(count);
    while (checked_ < end) {
        int64_t upTo = end;
        if (!same_.empty()) {
            const Range& r = same_.front();
            if (r.pos <= checked_) {
                const int64_t skip = std::min(end, r.end) - checked_;
                Skip(static_cast<size_t>(skip));
                bytes += skip;
                checked_ += skip;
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
}

void SelfCheck::Skip(size_t count)
{
    if (count > waiting_) throw std::logic_error("self-check ran ahead of the input");
    waiting_ -= count;
    while (count > 0) {
        Shared& front = clear_.front();
        const size_t take = std::min(count, front->size() - head_);
        head_ += take;
        count -= take;
        if (head_ == front->size()) {
            // Recycled only when no one else holds it any more.
            if (front.use_count() == 1) stage_.Recycle(std::move(*front));
            clear_.pop_front();
            head_ = 0;
        }
    }
}

void SelfCheck::Match(const uint8_t* bytes, size_t count)
{
    if (count > waiting_) throw std::logic_error("self-check ran ahead of the input");
    for (size_t at = 0; at < count;) {
        const std::vector<uint8_t>& front = *clear_.front();
        const size_t n = std::min(count - at, front.size() - head_);
        const uint8_t* want = front.data() + head_;
        if (std::memcmp(bytes + at, want, n) != 0)
            for (size_t i = 0; i < n; ++i)
                if (bytes[at + i] != want[i]) {
                    if (firstInexact < 0) firstInexact = checked_ + static_cast<int64_t>(at + i);
                    ++inexactBytes;
                }
        at += n;
        Skip(n);
    }
}

void SelfCheck::Finish()
{
    stage_.Finish();
    walker_.Finish();
    if (waiting_ != 0) throw std::logic_error("self-check fell behind the input");
}

}  // namespace zeph::host
