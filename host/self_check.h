// SPDX-License-Identifier: BSD-2-Clause
// The encoder's self-check: whether decoding the output gives the input
// back, and if not, from which byte on and how many bytes differ.
//
// It needs no second decipherment. The deciphering walk reads only clear
// positions (a decipherment changes block regions the walk never reads
// again), so the decoder's decisions come from a listing walk over the
// output. Where they equal the encoder's (the same frame at the same
// position), deciphering gives that frame's input back, and its block
// region is not compared; every other frame the decoder finds is
// deciphered, and every other byte is compared with the input as the
// decoder would leave it, so the offsets stay exact. The first frame both
// walks find is deciphered and compared too, which checks the key.
//
// The check runs on a thread of its own, behind the encoder: the calls
// below only queue what they are handed, in order, and the thread applies
// it in that order, so the result is the same as one thread's. It uses the
// host's own scanner and cipher state, never the library (whose state is
// the process's). The queue holds at most a few MiB; the encoder waits.
// The same thread writes the output (before checking it), so that the
// encoder's thread makes the library's calls and little else; and the
// input is the encoder's own read buffer, handed over, not copied.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "cipher/twofish.h"
#include "stage_thread.h"
#include "stream_walker.h"

namespace zeph::host {

class SelfCheck {
public:
    // `write` receives the output as the encoder hands it over, in order,
    // on the check's thread.
    SelfCheck(const CipherState& content, size_t window, StreamWalker::Sink write);
    SelfCheck(const SelfCheck&) = delete;
    SelfCheck& operator=(const SelfCheck&) = delete;

    // A buffer to read the input into (one the check is done with, if any).
    using Shared = std::shared_ptr<std::vector<uint8_t>>;
    Shared InputBuffer() { return std::make_shared<std::vector<uint8_t>>(stage_.Buffer()); }
    // The input, as read: the buffer is shared, not copied. Both sides only
    // read it from then on; each holds it as long as it needs it (the
    // check until the output behind its last byte is checked, the encoder
    // while it walks it, or whatever a failure on either side cuts short),
    // and the check recycles it when it lets go last.
    void Input(Shared bytes);
    // Before the chunk call at stream offset `at` enciphers bytes[0 ..
    // length-1]: lists the frames it will encipher.
    void BeforeEncipher(const uint8_t* bytes, int32_t length, int64_t at);
    // The output behind the header: written, then checked.
    void Output(const uint8_t* bytes, size_t count);
    // Rethrows a failure of the writer or the check, if any yet.
    void ThrowIfFailed()
    {
        if (stage_.Failed()) stage_.Finish();
    }
    // After the encoder failed: writes (and checks) all it handed over, as
    // a one-thread encoder has by then; rethrows a failure of the writer.
    void FinishAfterFailure() { stage_.Finish(); }
    // The end of the stream: waits for the check; throws when it failed or
    // input and output fell out of step.
    void Finish();

    // Whether the decoder's walk has found a frame yet; any time.
    bool AnyFrame() const { return anyFrame_.load(std::memory_order_relaxed); }

    // Read these only after Finish.
    int64_t frames = 0;  // the decoder's
    int64_t inexactBytes = 0;
    int64_t firstInexact = -1;

private:
    struct Range {
        int64_t pos, end;
    };
    struct Event {
        enum class Kind : uint8_t { Input, Output, Encoded } kind = Kind::Input;
        std::vector<uint8_t> bytes;
        std::vector<Range> encoded;
        Shared input;  // Kind::Input
        size_t Cost() const
        {
            return bytes.capacity() + encoded.capacity() * sizeof(Range) + (input ? input->capacity() : 0);
        }
    };
    void PushBytes(Event::Kind kind, const uint8_t* bytes, size_t count);
    void Apply(Event& e);
    int32_t DecoderCall(uint8_t* bytes, int32_t length);
    // What the decoder's walk does with a frame at `at` in the stream.
    void DecoderFrame(uint8_t* window, const Frame& f, int64_t at);
    void Compare(const uint8_t* bytes, size_t count);
    void Match(const uint8_t* bytes, size_t count);
    void Skip(size_t count);

    const CipherState& content_;
    StreamWalker::Sink write_;
    std::deque<Range> encoded_;  // block regions the encoder enciphered, not yet met
    std::deque<Range> same_;     // block regions both walks find, not compared
    bool keyChecked_ = false;
    // Input bytes waiting for their comparison: the encoder's read
    // buffers in stream order, the first from head_ on; waiting_ in all.
    std::deque<Shared> clear_;
    size_t head_ = 0;
    size_t waiting_ = 0;
    int64_t checked_ = 0;
    StreamWalker walker_;

    std::atomic<bool> anyFrame_{false};
    std::vector<Range> listed_;  // the encoder thread's scratch
    StageThread<Event> stage_;   // last: its thread stops before the rest goes
};

}  // namespace zeph::host
