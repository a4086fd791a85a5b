// SPDX-License-Identifier: BSD-2-Clause
// Decode's pipeline: the walk (on the calling thread) lists frames the
// decoder deciphers; a stage thread deciphers their block regions in the
// walk's output, with the host's own cipher state, and writes it. The walk
// may decipher other frames itself, in its window, before handing the
// bytes over. The
// deciphering walk never reads a block region again once it has confirmed
// its frame, so the listing makes the same decisions.
#pragma once

#include <cstdint>
#include <vector>

#include "cipher/twofish.h"
#include "stage_thread.h"
#include "stream_walker.h"
#include "streams.h"

namespace zeph::host {

class DecipherStage {
public:
    DecipherStage(const CipherState& content, const Writer& out);

    // Whether the stage pays here: from `processors` counted processors on.
    // Measured (decode of 100 MB, minima of 12 runs, pinned to two cores):
    // the one-thread walk 0.180 s, the walk deciphering every other frame
    // beside the stage 0.166 s (to /dev/null 76 and 65 ms). When the stage
    // deciphered every frame, its copy cost about what its thread gained
    // on two cores, and it paid only from three.
    static bool Worthwhile(unsigned processors = 3);

    // A frame the walk deciphers: its block region's stream offset and
    // blocks, before the walk hands over its bytes.
    void Frame(int64_t regionPos, int32_t blocks) { pending_.push_back({regionPos, blocks}); }
    // The walk's next bytes, block regions still enciphered: copied, unless
    // they lie in the block WalkAll is walking, which then takes them along.
    void Bytes(const uint8_t* bytes, size_t count);
    // Reads all of `in` in blocks of `readSize` behind `room` bytes of room
    // and walks each where it was read (StreamWalker::FeedInPlace). What the
    // walk hands over of a block goes to the stage with the block itself
    // instead of being copied: the walk is done with a block when
    // FeedInPlace returns, and the stage gives it back for another read
    // once it has written it. Returns the count of bytes read.
    int64_t WalkAll(const Reader& in, StreamWalker& walker, size_t room, size_t readSize);
    // Waits for the stage; rethrows a failure of the writer.
    void Finish();
    // After the walk failed: writes all it handed over, as the one-thread
    // walk has by then, and drops frames listed since; rethrows a failure
    // of the writer (it came first).
    void FinishAfterFailure();

private:
    struct Region {
        int64_t pos;
        int32_t blocks;
    };
    struct Item {
        std::vector<uint8_t> bytes;
        std::vector<Region> regions;
        int64_t at = 0;   // stream offset of bytes[from]
        size_t from = 0;  // the bytes handed over: [from, from + count)
        size_t count = 0;
        size_t Cost() const { return bytes.capacity() + regions.capacity() * sizeof(Region); }
    };
    void Apply(Item& item);
    // Pushes `bytes` with the first `regions` frames listed.
    void Push(std::vector<uint8_t> bytes, size_t from, size_t count, size_t regions);
    // Hands over what was noted of the block being walked, with the block.
    void HandOverBlock(std::vector<uint8_t>& block);
    // Copies what was noted of the block being walked into an item of its own.
    void CopyNoted();

    const CipherState& content_;
    const Writer& out_;
    std::vector<Region> pending_;
    int64_t handed_ = 0;
    // The block WalkAll is walking, and the part of it the walk has handed
    // over so far, [notedFrom_, notedEnd_), with the frames listed by then.
    const std::vector<uint8_t>* block_ = nullptr;
    size_t notedFrom_ = 0, notedEnd_ = 0, notedRegions_ = 0;
    std::vector<uint8_t*> blocks_;  // Apply's list of an item's blocks, on the stage's thread
    StageThread<Item> stage_;       // last: its thread stops before the rest goes
};

}  // namespace zeph::host
