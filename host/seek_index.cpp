// SPDX-License-Identifier: BSD-2-Clause
#include "seek_index.h"

#include <algorithm>

#include "mpeg/encipher.h"
#include "mpeg/scanner.h"

namespace zeph::host {

// Deciphers a stream as it is walked and notes frame starts where a later walk can restart.
// BodyWalk feeds a StreamWalker, whose scan callback runs IndexingVisitor and whose output
// callback passes bytes to the sink with their stream offset. Frame keeps a start only if it lies
// at least spacing_ past the last point, so points_ must never be empty.
void SeekIndex::Frame(int64_t pos)
{
    if (pos >= points_.back() + spacing_) points_.push_back(pos);
}

void SeekIndex::Walked(int64_t end)
{
    // The maximum, so that a walk over an earlier part does not move the mark back.
    walked_ = std::max(walked_, end);
}

int64_t SeekIndex::RestartFor(int64_t offset) const
{
    // The last point not beyond offset: with points 0, 100 and 200, offset 150 gives 100 and
    // offset 200 gives 200. The search needs points_ ascending.
    const auto it = std::upper_bound(points_.begin(), points_.end(), offset);
    return it == points_.begin() ? 0 : *(it - 1);
}

namespace {

// The decoder's visitor, telling the index of each frame it confirms.
struct IndexingVisitor {
    const CipherState* content;
    SeekIndex* index;
    int64_t at;  // stream offset of values[0]
    void OnFrame(int32_t* values, const Frame& f)
    {
        if (content != nullptr) DecryptBlocks(*content, values + f.pos + kBlockOffset, f.shape.blocks);
        if (index != nullptr) index->Frame(at + f.pos);
    }
};

}  // namespace

BodyWalk::BodyWalk(const CipherState* content, int64_t start, SeekIndex* index, Sink sink, size_t window)
    : content_(content), start_(start), index_(index), sink_(std::move(sink))
{
    walker_ = std::make_unique<StreamWalker>(
        [this](int32_t* v, int32_t n) {
            // The walker counts from its own first byte; start_ turns that into a stream offset.
            IndexingVisitor visitor{content_, index_, start_ + walker_->OffsetOf(v)};
            return ScanFrames(v, n, visitor);
        },
        [this](const uint8_t* p, size_t n) {
            sink_(start_ + emitted_, p, n);
            emitted_ += static_cast<int64_t>(n);
            // Every frame start before what the walk has dealt with was seen.
            if (index_ != nullptr) index_->Walked(start_ + emitted_);
        },
        window);
}

void BodyWalk::Feed(const uint8_t* bytes, size_t count)
{
    fed_ += static_cast<int64_t>(count);
    walker_->Feed(bytes, count);
}

void BodyWalk::Finish()
{
    walker_->Finish();
}

}  // namespace zeph::host
