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

void DecipherStage::Bytes(const uint8_t* bytes, size_t count)
{
    Item item{stage_.Buffer(), {}, handed_};
    item.bytes.assign(bytes, bytes + count);
    handed_ += static_cast<int64_t>(count);
    // The walk hands over whole frames: every region listed lies in bytes
    // handed over by now.
    item.regions.swap(pending_);
    stage_.Push(std::move(item));
}

void DecipherStage::Apply(Item& item)
{
    for (const Region& r : item.regions) {
        const int64_t from = r.pos - item.at;
        const int64_t count = int64_t{16} * r.blocks;
        if (from < 0 || count > kMaxFrameLength || from + count > static_cast<int64_t>(item.bytes.size()))
            throw std::logic_error("a frame's blocks outside the bytes handed over");
        DecryptBlocks(content_, item.bytes.data() + from, r.blocks);
    }
    out_(item.bytes.data(), item.bytes.size());
}

void DecipherStage::Finish()
{
    if (!pending_.empty()) throw std::logic_error("frames listed but never handed over");
    stage_.Finish();
}

void DecipherStage::FinishAfterFailure()
{
    pending_.clear();
    stage_.Finish();
}

}  // namespace zeph::host
