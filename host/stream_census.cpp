// SPDX-License-Identifier: BSD-2-Clause
#include "stream_census.h"

#include <algorithm>
#include <cstring>

#include "mpeg/frame.h"

namespace zeph::host {
namespace {

// Bytes held back until the end is known: more than the longest frame of
// any layer (free format included) and the header behind it.
constexpr size_t kLookahead = 8192;
// The longest free-format frame looked for.
constexpr size_t kMaxFreeLength = 4096;

// kbit/s by [MPEG-1 layer I, II, III, MPEG-2/2.5 layer I, layer II and III][index].
constexpr int kBitRates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
constexpr int kSampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

struct Header {
    int version = 0;  // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
    int layer = 0;    // 1-3
    int bitRate = 0;  // bit/s, 0 for free format
    int sampleRate = 0;
    int samples = 0;
    int length = 0;  // bytes, 0 for free format
    bool crc = false, mono = false;
};

bool ParseHeader(const uint8_t* b, Header& h)
{
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
    const int ver = (b[1] >> 3) & 3, lay = (b[1] >> 1) & 3;
    const int rateIndex = b[2] >> 4, srIndex = (b[2] >> 2) & 3;
    if (ver == 1 || lay == 0 || rateIndex == 15 || srIndex == 3) return false;
    h.version = ver == 3 ? 0 : ver == 2 ? 1 : 2;
    h.layer = 4 - lay;
    const int table = h.version == 0 ? h.layer - 1 : h.layer == 1 ? 3 : 4;
    h.bitRate = kBitRates[table][rateIndex] * 1000;
    h.sampleRate = kSampleRates[h.version][srIndex];
    h.samples = h.layer == 1 ? 384 : h.layer == 2 || h.version == 0 ? 1152 : 576;
    const int pad = (b[2] >> 1) & 1;
    h.length = h.bitRate == 0 ? 0
               : h.layer == 1 ? (12 * h.bitRate / h.sampleRate + pad) * 4
                              : h.samples / 8 * h.bitRate / h.sampleRate + pad;
    h.crc = (b[1] & 1) == 0;
    h.mono = (b[3] >> 6) == 3;
    return true;
}

// A header that goes on the stream begun by `a`: same version, layer,
// sampling rate, and free format or not.
bool Continues(const uint8_t* a, const uint8_t* b)
{
    return b[0] == 0xFF && (b[1] & 0xFE) == (a[1] & 0xFE) && (b[2] & 0x0C) == (a[2] & 0x0C) &&
           ((b[2] >> 4) == 0) == ((a[2] >> 4) == 0) && (b[2] >> 4) != 15;
}

bool Id3v2At(const uint8_t* b, size_t n, int64_t& size)
{
    if (n < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3' || b[3] == 0xFF || b[4] == 0xFF) return false;
    for (int i = 6; i < 10; ++i)
        if (b[i] & 0x80) return false;
    size = 10 + (int64_t{b[6]} << 21 | int64_t{b[7]} << 14 | int64_t{b[8]} << 7 | b[9]);
    if (b[5] & 0x10) size += 10;  // a footer
    return true;
}

// Whether a tag begins at b[0 .. n): an ID3v1 tag as the stream's last 128
// bytes (only known at the end), an ID3v2 tag or an APE tag.
bool TagAt(const uint8_t* b, size_t n, bool final)
{
    int64_t size;
    if (final && n == 128 && std::memcmp(b, "TAG", 3) == 0) return true;
    if (Id3v2At(b, n, size)) return true;
    return n >= 8 && std::memcmp(b, "APETAGEX", 8) == 0;
}

// An APE tag's whole size from its header or footer at b (32 bytes): the
// size field counts the fields and the footer, not the header.
int64_t ApeTagSize(const uint8_t* b)
{
    const int64_t size = int64_t{b[12]} | int64_t{b[13]} << 8 | int64_t{b[14]} << 16 | int64_t{b[15]} << 24;
    const bool header = (b[23] & 0x20) != 0;
    return header ? 32 + size : 32;
}

// A format that is not MPEG audio, by the bytes it starts with: the files
// most often given by mistake (audio of other kinds, archives, programs).
std::string ContainerAt(const uint8_t* b, size_t n)
{
    const auto is = [&](size_t at, const char* magic) {
        const size_t len = std::strlen(magic);
        return n >= at + len && std::memcmp(b + at, magic, len) == 0;
    };
    if (is(0, "RIFF") && is(8, "WAVE")) return "a RIFF/WAVE file";
    if (is(0, "RIFF")) return "a RIFF file";
    if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) return "an AIFF file";
    if (is(0, "fLaC")) return "a FLAC file";
    if (is(0, "OggS")) return "an Ogg file";
    if (is(4, "ftyp")) return "an ISO media file (MP4, M4A)";
    if (n >= 4 && b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3) return "a Matroska/WebM file";
    if (n >= 2 && b[0] == 0xFF && (b[1] & 0xF6) == 0xF0) return "an ADTS AAC stream";
    if (n >= 2 && b[0] == 0x1F && b[1] == 0x8B) return "a gzip file";
    if (is(0,
           "\x7F"
           "ELF"))
        return "an ELF executable";
    if (is(0, "MZ")) return "an MZ (Windows) executable";
    if (is(0, "PK\x03\x04")) return "a ZIP archive";
    if (is(0, "%PDF")) return "a PDF file";
    return "";
}

uint32_t Big32(const uint8_t* b)
{
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

std::string KindName(int v, int l)
{
    static const char* const kVersions[3] = {"MPEG-1", "MPEG-2", "MPEG-2.5"};
    static const char* const kLayers[3] = {"Layer I", "Layer II", "Layer III"};
    return std::string(kVersions[v]) + " " + kLayers[l - 1];
}

std::string Census::MainKind() const
{
    int bestV = -1, bestL = 0;
    for (int v = 0; v < 3; ++v)
        for (int l = 1; l <= 3; ++l)
            if (frames[v][l - 1] > 0 && (bestV < 0 || frames[v][l - 1] > frames[bestV][bestL - 1])) {
                bestV = v;
                bestL = l;
            }
    return bestV < 0 ? "" : KindName(bestV, bestL);
}

void CensusWalker::Feed(const uint8_t* bytes, size_t count)
{
    census_.totalBytes += static_cast<int64_t>(count);
    // Blocks of some size are walked where they stand: only what was kept
    // from before, with enough of the new bytes behind it to walk past it,
    // and what is kept at the end are copied.
    constexpr size_t kCarry = 2 * kLookahead;
    if (count < kCarry) {
        buf_.insert(buf_.end(), bytes, bytes + count);
        data_ = buf_.data();
        size_ = buf_.size();
        Run(false);
        return;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    base_ += static_cast<int64_t>(head_);
    head_ = 0;
    const size_t kept = buf_.size();
    if (kept > 0) {
        buf_.insert(buf_.end(), bytes, bytes + kCarry);
        data_ = buf_.data();
        size_ = buf_.size();
        // Every step has more than its look-ahead here.
        while (head_ < kept && Step(false)) {
        }
    }
    // On in the new bytes themselves, from where the kept ones led.
    base_ += static_cast<int64_t>(kept);
    head_ -= kept;
    buf_.clear();
    data_ = bytes;
    size_ = count;
    while (Step(false)) {
    }
    buf_.assign(bytes + head_, bytes + count);
    base_ += static_cast<int64_t>(head_);
    head_ = 0;
    data_ = buf_.data();
    size_ = buf_.size();
}

void CensusWalker::Finish()
{
    Run(true);
    CloseRun();
}

void CensusWalker::CloseRun()
{
    if (runFrames_ >= 3) census_.runBytes += runBytes_;
    runFrames_ = runBytes_ = 0;
}

void CensusWalker::Run(bool final)
{
    while (Step(final)) {
    }
    if (head_ > (size_t{1} << 20) || head_ == buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
        base_ += static_cast<int64_t>(head_);
        head_ = 0;
        data_ = buf_.data();
        size_ = buf_.size();
    }
}

bool CensusWalker::Step(bool final)
{
    const size_t avail = size_ - head_;
    if (avail == 0) return false;
    if (skip_ > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(skip_, static_cast<int64_t>(avail)));
        head_ += n;
        skip_ -= static_cast<int64_t>(n);
        census_.tagBytes += static_cast<int64_t>(n);
        return true;
    }
    if (!final && avail < kLookahead) return false;
    const uint8_t* b = data_ + head_;
    int64_t tag = 0;
    if (Id3v2At(b, avail, tag)) {
        skip_ = tag;
        return true;
    }
    if (final && avail == 128 && std::memcmp(b, "TAG", 3) == 0) {
        census_.trailingTagBytes = 128;
        census_.tagBytes += 128;
        head_ += 128;
        return true;
    }
    if (avail >= 32 && std::memcmp(b, "APETAGEX", 8) == 0) {
        skip_ = ApeTagSize(b);
        return true;
    }
    if (!startChecked_) {
        startChecked_ = true;
        census_.container = ContainerAt(b, avail);
    }
    Header h;
    if (avail >= 4 && ParseHeader(b, h)) {
        size_t length = static_cast<size_t>(h.length);
        if (length == 0) {
            // Free format: the frame runs to the next header of its stream.
            for (size_t q = 8; q + 4 <= avail && q <= kMaxFreeLength; ++q)
                if (Continues(b, b + q)) {
                    length = q;
                    break;
                }
            if (length == 0 && final && avail <= kMaxFreeLength) length = avail;
        }
        if (length > avail && final && sawFrame_) {
            // Cut short: a frame of the stream found so far, past the end.
            census_.endsInsideFrame = base_ + static_cast<int64_t>(head_);
            head_ = size_;
            return true;
        }
        if (length >= 4 && length <= avail) {
            const size_t rest = avail - length;
            const uint8_t* next = b + length;
            const bool toTag = rest > 0 && TagAt(next, rest, final);
            // Confirmed by the next frame's header, the end of the stream, or
            // a tag; one to three stray bytes at the very end count as the end.
            const bool confirmed = (rest >= 4 && Continues(b, next)) || toTag || (final && rest < 4);
            // A frame right behind the last one, of its stream, is what a
            // player decodes next whatever follows it.
            const int64_t at = base_ + static_cast<int64_t>(head_);
            const bool runs = sawFrame_ && at == lastEnd_ && Continues(lastHeader_, b);
            if (confirmed || runs) {
                if (at != lastEnd_) CloseRun();
                ++runFrames_;
                runBytes_ += static_cast<int64_t>(length);
                Accept(b, static_cast<int64_t>(length), toTag, !confirmed);
                std::memcpy(lastHeader_, b, 4);
                lastEnd_ = at + static_cast<int64_t>(length);
                head_ += length;
                return true;
            }
        }
    }
    ++head_;
    return true;
}

void CensusWalker::Accept(const uint8_t* b, int64_t length, bool toTag, bool toJunk)
{
    Header h;
    ParseHeader(b, h);
    Census& c = census_;
    FrameShape shape;
    const bool handled = DescribeFrame(b[1], b[2], shape);
    if (handled) ++c.encipherable;
    c.frameBytes += length;
    if (!sawFrame_ && h.layer == 3) {
        sawFrame_ = true;
        // A Xing/Info frame stands where the first frame's audio would
        // begin, right behind its side information (writers leave a CRC
        // out of the count; some readers do not, so both places are
        // taken); a VBRI frame 32 bytes on.
        const int64_t side = h.version == 0 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17);
        int64_t xing = 4 + side;
        const auto isXing = [&](int64_t at) {
            return length >= at + 12 &&
                   (std::memcmp(b + at, "Xing", 4) == 0 || std::memcmp(b + at, "Info", 4) == 0);
        };
        if (h.crc && !isXing(xing)) xing += 2;
        if (isXing(xing)) {
            c.infoFrame.assign(reinterpret_cast<const char*>(b + xing), 4);
            if (Big32(b + xing + 4) & 1) c.infoFrameCount = Big32(b + xing + 8);
        } else if (length >= 36 + 18 && std::memcmp(b + 36, "VBRI", 4) == 0) {
            c.infoFrame = "VBRI";
            c.infoFrameCount = Big32(b + 36 + 14);
        }
        if (!c.infoFrame.empty()) {
            c.infoFrameEncipherable = handled;
            if (c.infoFrameCount >= 0)
                c.infoSeconds = static_cast<double>(c.infoFrameCount) * h.samples / h.sampleRate;
            return;
        }
    }
    sawFrame_ = true;
    ++c.frames[h.version][h.layer - 1];
    ++c.audioFrames;
    c.seconds += static_cast<double>(h.samples) / h.sampleRate;
    if (h.bitRate == 0) {
        ++c.freeFormat;
    } else {
        c.minBitRate = c.minBitRate == 0 ? h.bitRate : std::min(c.minBitRate, h.bitRate);
        c.maxBitRate = std::max(c.maxBitRate, h.bitRate);
        c.sumBitRate += h.bitRate;
    }
    if (toTag && handled) ++c.beforeTag;
    if (toJunk && handled) ++c.beforeJunk;
}

std::string Coverage::Share() const
{
    return "enciphered: " + std::to_string(enciphered) + " of " + std::to_string(audio) + " audio frames";
}

Coverage CoverageOf(const Census& c, int64_t encipheredFrames)
{
    Coverage v;
    // The scanner's count holds the Xing/Info frame where it enciphers it;
    // the last frame before a tag or junk stays clear by the format's own
    // rule, so it counts here as covered.
    const int64_t info = c.infoFrameEncipherable && encipheredFrames > 0 ? 1 : 0;
    const int64_t audio = std::max<int64_t>(0, encipheredFrames - info);
    v.audio = std::max(c.audioFrames, audio);
    // (Never more than the frames of the classes the format enciphers: the
    // scanner may have confirmed that last frame after all.)
    const int64_t handled = std::max<int64_t>(audio, c.encipherable - (c.infoFrameEncipherable ? 1 : 0));
    v.enciphered =
        std::min({v.audio, handled, audio + (encipheredFrames > 0 ? c.beforeTag + c.beforeJunk : 0)});
    // The audio a player finds must fill at least half of what is not a
    // tag, else the file is something else with a few sync-like bytes.
    const int64_t untagged = c.totalBytes - c.tagBytes;
    // Where the start names another format, only runs of frames count.
    const int64_t audioBytes = c.container.empty() && c.audioFrames < 3 ? c.frameBytes : c.runBytes;
    if (c.audioFrames == 0 || audioBytes * 2 < untagged) {
        v.notMpeg = true;
        if (!c.container.empty())
            v.refusal = c.container + ", not MPEG audio";
        else if (c.audioFrames == 0)
            v.refusal = "no MPEG audio frames found";
        else
            v.refusal = "not MPEG audio: its frames fill " + std::to_string(audioBytes) + " of the " +
                        std::to_string(untagged) + " bytes outside tags";
        return v;
    }
    if (v.enciphered * 10 >= v.audio * 9) return v;
    // Mostly audio the format never enciphers: named for what it is.
    const int64_t mpeg1Low = c.frames[0][0] + c.frames[0][1];
    if (c.freeFormat * 2 > c.audioFrames || mpeg1Low * 2 > c.audioFrames) {
        v.kind = true;
        v.refusal = c.freeFormat * 2 > c.audioFrames ? "free-format bit rate: not supported"
                                                     : c.MainKind() + ": not a stream this format enciphers";
        return v;
    }
    v.refusal = "only " + std::to_string(v.enciphered) + " of " + std::to_string(v.audio) +
                " audio frames could be enciphered";
    return v;
}

void StreamTail::Add(const uint8_t* bytes, size_t count)
{
    read_ += static_cast<int64_t>(count);
    if (count >= kSize) tail_.clear();
    tail_.insert(tail_.end(), bytes + (count >= kSize ? count - kSize : 0), bytes + count);
    if (tail_.size() > 2 * kSize)
        tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(kSize));
}

int64_t StreamTail::CutInsideFrame() const
{
    CensusWalker census;
    census.Feed(tail_.data(), tail_.size());
    census.Finish();
    const int64_t cut = census.census().endsInsideFrame;
    return cut < 0 ? -1 : read_ - static_cast<int64_t>(tail_.size()) + cut;
}

std::string EndsInsideFrame(int64_t at)
{
    return "ends inside a frame at byte " + std::to_string(at) + ": the last frame may not be restored";
}

}  // namespace zeph::host
