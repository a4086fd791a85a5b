// SPDX-License-Identifier: BSD-2-Clause
#include "decipher_stage.h"

#include <stdexcept>

#include "mpeg/frame.h"
#include "threads.h"

namespace zeph::host {
namespace {

// Bytes queued past which the walk waits for the stage.
constexpr size_t kQueueLimit = size_t{4} << 20;

}  // namespace

// With ZEPH_SELF_CHECK_INLINE defined the answer is no, whatever the processor count.
bool DecipherStage::Worthwhile(unsigned processors)
{
#if defined(ZEPH_SELF_CHECK_INLINE)
    (void)processors;
    return false;
#else
    return Processors() >= processors;
#endif
}

DecipherStage::DecipherStage(const CipherState& content, const Writer& out)
    : content_(content), out_(out), stage_([this](Item& item) { Apply(item); }, kQueueLimit)
{
}

// `from` and `count` pick the part of `bytes` to write, and the first `regions` entries of
// pending_ go with it. handed_ becomes the item's stream position, against which Apply places the
// regions, so calls must come in stream order.
void DecipherStage::Push(std::vector<uint8_t> bytes, size_t from, size_t count, size_t regions)
{
    Item item{std::move(bytes), {}, handed_, from, count};
    handed_ += static_cast<int64_t>(count);
    // The walk hands over whole frames: every region listed by the time it
    // handed these bytes over lies in them or before them.
    if (regions == pending_.size()) {
        item.regions.swap(pending_);
    } else {
        // Of three regions listed with `regions` at 2, two go now and the third waits for the
        // bytes that hold it.
        item.regions.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(regions));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(regions));
    }
    stage_.Push(std::move(item));
}

void DecipherStage::CopyNoted()
{
    if (notedEnd_ == notedFrom_) return;
    std::vector<uint8_t> copy = stage_.Buffer();
    copy.assign(block_->begin() + static_cast<std::ptrdiff_t>(notedFrom_),
                block_->begin() + static_cast<std::ptrdiff_t>(notedEnd_));
    Push(std::move(copy), 0, notedEnd_ - notedFrom_, notedRegions_);
    notedFrom_ = notedEnd_ = 0;
}

// Views that adjoin inside the present block are only noted, so that HandOverBlock can move the
// block without a copy. Other views are copied at once.
void DecipherStage::Bytes(const uint8_t* bytes, size_t count)
{
    const auto address = reinterpret_cast<uintptr_t>(bytes);
    const auto blockAt = block_ != nullptr ? reinterpret_cast<uintptr_t>(block_->data()) : 0;
    // Testing `count` first keeps the subtraction from wrapping: in a block of 1000, a view of 300
    // may begin at 700 at the latest.
    if (block_ != nullptr && address >= blockAt && count <= block_->size() &&
        address - blockAt <= block_->size() - count) {
        const size_t from = address - blockAt;
        if (notedEnd_ == notedFrom_) notedFrom_ = notedEnd_ = from;
        if (from == notedEnd_) {
            notedEnd_ += count;
            // Frames listed after this view belong to later bytes and must not go with it.
            notedRegions_ = pending_.size();
            return;
        }
    }
    // Not where the block's views so far end: they go first, copied.
    if (block_ != nullptr) CopyNoted();
    std::vector<uint8_t> copy = stage_.Buffer();
    copy.assign(bytes, bytes + count);
    Push(std::move(copy), 0, count, pending_.size());
}

void DecipherStage::HandOverBlock(std::vector<uint8_t>& block)
{
    // Cleared before the block is moved or refilled, as Bytes compares addresses with it. With
    // nothing noted the caller keeps its block for the next read.
    block_ = nullptr;
    if (notedEnd_ == notedFrom_) return;
    const size_t from = notedFrom_, count = notedEnd_ - notedFrom_;
    notedFrom_ = notedEnd_ = 0;
    Push(std::move(block), from, count, notedRegions_);
    block = stage_.Buffer();
}

// Returns the number of bytes read once `in` gives 0. Neither the walker nor the stage is finished
// here; that is left to the caller.
int64_t DecipherStage::WalkAll(const Reader& in, StreamWalker& walker, size_t room, size_t readSize)
{
    std::vector<uint8_t> block;
    int64_t total = 0;
    for (;;) {
        block.resize(room + readSize);
        // The first `room` bytes stay free in front of each read, and FeedInPlace is told how many
        // there are.
        const size_t n = in(block.data() + room, readSize);
        if (n == 0) return total;
        total += static_cast<int64_t>(n);
        block.resize(room + n);
        block_ = &block;
        try {
            walker.FeedInPlace(block.data() + room, n, room);
        } catch (...) {
            // What the walk handed over before it failed is written.
            HandOverBlock(block);
            throw;
        }
        HandOverBlock(block);
    }
}

void DecipherStage::Apply(Item& item)
{
    uint8_t* const bytes = item.bytes.data() + item.from;
    // All the item's regions in one list: sixteen blocks side by side
    // where the vector form runs.
    blocks_.clear();
    for (const Region& r : item.regions) {
        // For an item at 10,000 and a region at 10,036 of 20 blocks, `from` is 36 and `count` 320,
        // so the item must hold at least 356 bytes. All regions are checked before any block is
        // deciphered or written.
        const int64_t from = r.pos - item.at;
        const int64_t count = int64_t{16} * r.blocks;
        if (from < 0 || count > kMaxFrameLength || from + count > static_cast<int64_t>(item.count))
            throw std::logic_error("a frame's blocks outside the bytes handed over");
        for (int32_t b = 0; b < r.blocks; ++b) blocks_.push_back(bytes + from + 16 * b);
    }
    DecryptBlockList(content_, blocks_.data(), static_cast<int32_t>(blocks_.size()));
    out_(bytes, item.count);
}

void DecipherStage::Finish()
{
    if (!pending_.empty()) throw std::logic_error("frames listed but never handed over");
    stage_.Finish();
}

void DecipherStage::FinishAfterFailure()
{
    // Frames listed when the walk failed may never be handed over, so they are dropped here
    // instead of tripping the check in Finish.
    pending_.clear();
    stage_.Finish();
}

}  // namespace zeph::host
