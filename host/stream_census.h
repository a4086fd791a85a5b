// SPDX-License-Identifier: BSD-2-Clause
// What a player finds in an MPEG audio stream: frames of every version and
// layer (free format too), the Xing/Info/VBRI frame that only describes the
// stream, and the tags around it. The format's own scanner decides what is
// enciphered; this listing stands beside it, so that info can report what
// a player would and encode can say what it found where nothing can be
// enciphered. It never changes a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeph::host {

struct Census {
    // Audio frames by version (MPEG-1, MPEG-2, MPEG-2.5) and layer (I-III);
    // the Xing/Info/VBRI frame is not among them.
    int64_t frames[3][3] = {};
    int64_t freeFormat = 0;  // of those, frames without a bit-rate index
    int64_t audioFrames = 0;
    double seconds = 0;  // what the audio frames play for
    int32_t minBitRate = 0, maxBitRate = 0;
    double sumBitRate = 0;        // over frames with a bit-rate index
    std::string infoFrame;        // "Xing", "Info", "VBRI" or ""
    int64_t infoFrameCount = -1;  // the frames it names, -1 if none
    double infoSeconds = 0;       // those frames' duration
    // Frames of the classes the format enciphers whose next bytes are a
    // tag, not a frame sync: the format cannot confirm them.
    int64_t beforeTag = 0;
    // Frames (the Xing/Info/VBRI frame too) of the classes the format
    // enciphers: MPEG-1 Layer III, MPEG-2 and MPEG-2.5, with a bit-rate index.
    int64_t encipherable = 0;
    int64_t trailingTagBytes = 0;  // ID3v1 at the very end
    int64_t endsInsideFrame = -1;  // offset of a last frame cut short
    // The last frame of a run whose next bytes are neither a frame, a tag
    // nor the end (zero padding, text, junk): a player decodes it, the
    // format's scanner cannot confirm it, so it stays clear.
    int64_t beforeJunk = 0;
    bool infoFrameEncipherable = false;  // the Xing/Info/VBRI frame is of a class the format enciphers
    int64_t tagBytes = 0;                // every ID3v2, ID3v1 and APE tag
    int64_t frameBytes = 0;              // every frame found, the Xing/Info/VBRI frame too
    // Of those, the bytes of frames in runs of three or more back to back:
    // a false sync in other data seldom lines up with two more.
    int64_t runBytes = 0;
    int64_t totalBytes = 0;
    std::string container;  // a known non-MPEG format at the start ("a RIFF/WAVE file"), or ""

    // What a player reports as the duration: the samples of the frames it
    // decodes over their rate (a Xing/Info frame's count is not believed).
    double PlayerSeconds() const { return seconds; }
    // A Xing/Info/VBRI frame whose count is not the audio frames found
    // (concatenated files, a writer that did not fill it in).
    bool InfoFrameDisagrees() const { return infoFrameCount >= 0 && infoFrameCount != audioFrames; }
    // "MPEG-1 Layer II" and the like for the most common kind, "" for none.
    std::string MainKind() const;
};

class CensusWalker {
public:
    void Feed(const uint8_t* bytes, size_t count);
    void Finish();
    const Census& census() const { return census_; }

private:
    void Run(bool final);
    // Handles what starts at buf_[head_]; false when more bytes are needed.
    bool Step(bool final);
    // Counts the frame at b, of `length` bytes; `toTag`: a tag follows it,
    // `toJunk`: neither a frame nor a tag nor the end does.
    void Accept(const uint8_t* b, int64_t length, bool toTag, bool toJunk);
    void CloseRun();

    Census census_;
    // The bytes walked: buf_, or the caller's during Feed.
    std::vector<uint8_t> buf_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t head_ = 0;
    int64_t base_ = 0;  // stream offset of data_[0]
    int64_t skip_ = 0;  // bytes of an ID3v2 tag still to pass over
    bool sawFrame_ = false;
    bool startChecked_ = false;
    int64_t lastEnd_ = -1;  // stream offset just past the last frame accepted
    uint8_t lastHeader_[4] = {};
    int64_t runFrames_ = 0, runBytes_ = 0;  // the run of frames back to back so far
};

// What encode makes of a stream, from the census and the frames the format
// enciphers in it (its Xing/Info frame too): the audio frames enciphered
// (the documented clear last frame before a tag or junk counted as such)
// and, where the audio would stay mostly in the clear, why it is refused.
struct Coverage {
    int64_t enciphered = 0;  // audio frames
    int64_t audio = 0;       // audio frames in all
    std::string refusal;     // "" when the stream is fit to encode
    bool notMpeg = false;    // the refusal: the file is not MPEG audio
    bool kind = false;       // the refusal: audio of a kind the format does not encipher
    // "enciphered: 933 of 933 audio frames"
    std::string Share() const;
};
Coverage CoverageOf(const Census& census, int64_t encipheredFrames);

// The last bytes of a stream as it is read, to tell a file cut inside its
// last frame: such a frame cannot be confirmed, so it stays as stored. A
// listing of the frames (their headers are clear) finds its way into the
// frame chain from anywhere in the tail.
class StreamTail {
public:
    void Add(const uint8_t* bytes, size_t count);
    // The stream offset where its last frame is cut short, or -1.
    int64_t CutInsideFrame() const;

private:
    static constexpr size_t kSize = size_t{64} << 10;
    std::vector<uint8_t> tail_;
    int64_t read_ = 0;
};

// "ends inside a frame at byte N: the last frame may not be restored".
std::string EndsInsideFrame(int64_t at);

// The kind name of version index v (0-2) and layer l (1-3).
std::string KindName(int v, int l);

}  // namespace zeph::host
