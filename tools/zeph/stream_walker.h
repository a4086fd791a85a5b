// SPDX-License-Identifier: BSD-2-Clause
// The host's walk over a whole audio stream in bounded memory: it hands the
// chunk call windows of the stream and cuts them only where the result is
// byte-identical to handing over the whole rest of the stream on every call.
//
// Encode, decode, the encoder's self-check and info all go through here; they
// differ only in what a chunk call does (encipher, decipher, list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeph::host {

// A failure of the stream itself (a tag past the end, no safe cut); the
// message names no file, the caller adds it.
class StreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr size_t kDefaultWindow = size_t{1} << 20;
inline constexpr size_t kWindowCap = size_t{64} << 20;

class StreamWalker {
public:
    // A chunk call: works on values[0 .. length-1] in place and returns what
    // the library's chunk call returns.
    using ChunkCall = std::function<int32_t(int32_t* values, int32_t length)>;
    // Receives the stream's bytes, dealt with, in order.
    using Sink = std::function<void(const uint8_t* bytes, size_t count)>;

    StreamWalker(ChunkCall call, Sink sink, size_t window = kDefaultWindow, size_t cap = kWindowCap);

    // Adds bytes of the stream; whatever can be dealt with goes to the sink.
    void Feed(const uint8_t* bytes, size_t count);
    // The end of the stream: deals with the rest.
    void Finish();

    // Tags skipped at call starts (a leading ID3v2 tag and any right behind).
    int64_t TagBytes() const { return tagBytes_; }

private:
    bool Step();
    void RunCalls(size_t end, bool final);
    void Emit(size_t count);

    ChunkCall call_;
    Sink sink_;
    size_t base_, cap_, target_;
    std::vector<int32_t> window_;  // storage; the window is its first size_ values
    size_t size_ = 0;
    std::vector<uint8_t> out_;
    int64_t passThrough_ = 0;  // bytes of a tag still to copy as they come
    int64_t tagSize_ = 0;      // its whole size, for the message
    int64_t tagBytes_ = 0;
    bool copyRest_ = false;  // a call returned -1: the rest stays as it is
};

// Window size for tests: ZEPH_WINDOW in the environment, else the default.
size_t WindowFromEnvironment();

}  // namespace zeph::host
