// SPDX-License-Identifier: BSD-2-Clause
// A player's side of a Zeph file (the GStreamer plugin's zephdec, the
// Python module's seekable reader): the clear stream behind an opened
// FileHeader, read at any offset (a pulling downstream asks for ranges) or
// fed in order from a restart point (an upstream that pushes), through the
// host library's seek index, so that every byte handed out is the byte
// `zeph decode` writes at that offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_header.h"
#include "seek_index.h"

namespace zeph::host {

// Stored bytes read and fed at a time: decode's own reads (1 MiB from the
// body's start), so that the walk is fed exactly as decode feeds it.
inline constexpr size_t kReadChunk = size_t{1} << 20;

class ClearStream {
public:
    // Stored bytes of the body (behind the FileHeader) at `offset`; fewer
    // than `size` only at the end.
    using Pull = std::function<size_t(int64_t offset, uint8_t* out, size_t size)>;
    // Clear bytes at their stream offsets, in order.
    using Push = std::function<void(int64_t offset, const uint8_t* bytes, size_t count)>;

    // `content` is copied and wiped with the stream; `head` is the file's
    // header (decode's tail of the stream starts with it).
    ClearStream(const host::FileHeader& head, const CipherState& content);
    ~ClearStream();
    ClearStream(const ClearStream&) = delete;
    ClearStream& operator=(const ClearStream&) = delete;

    // Pulling: up to `size` clear bytes from `offset` into `out`; fewer only
    // at the end (or before a failure). Throws host::StreamError as decode
    // fails, once the bytes before the failure have been read.
    size_t Read(int64_t offset, uint8_t* out, size_t size, const Pull& pull);

    // Pushing: the next bytes fed are the body's from `from`, a restart
    // point (RestartFor); clear bytes before `skipTo` are not pushed.
    void Restart(int64_t from, int64_t skipTo);
    void Feed(const uint8_t* bytes, size_t count, const Push& push);
    // The end of the stored stream; throws host::StreamError as decode does.
    void Finish(const Push& push);
    // The restart point for a seek to clear byte `offset`.
    int64_t RestartFor(int64_t offset) const { return index_.RestartFor(offset); }

    // After the end: decode's warning for a stream cut inside its last
    // frame, or "".
    const std::string& EndWarning() const { return endWarning_; }

private:
    void StartWalk(int64_t from, bool deciphering);
    void FeedWalk(const uint8_t* bytes, size_t count);
    void Ended(const Pull* pull);
    void Clear(int64_t offset, const uint8_t* bytes, size_t count);

    host::FileHeader head_;
    std::unique_ptr<CipherState> content_;
    host::SeekIndex index_;
    std::unique_ptr<host::BodyWalk> walk_;
    int64_t storedAt_ = 0;  // body offset of the next stored byte fed
    bool ended_ = false;
    std::string failure_;  // decode's failure at the end, once reached
    host::ErrorCode failureCode_ = host::ErrorCode::Stream;
    const Push* pushing_ = nullptr;  // where the walk's bytes go when pushing
    // Clear bytes [cacheAt_, cacheAt_ + cache_.size()), from the walk.
    std::vector<uint8_t> cache_;
    int64_t cacheAt_ = 0;
    std::vector<uint8_t> chunk_;  // stored bytes, fed kReadChunk at a time
    int64_t skipTo_ = 0;          // pushing: clear bytes before are dropped
    std::vector<uint8_t> tail_;   // the last stored bytes, for the end warning
    int64_t tailAt_ = 0;          // file offset of tail_[0]
    std::string endWarning_;
};

}  // namespace zeph::host
