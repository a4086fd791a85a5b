// SPDX-License-Identifier: BSD-2-Clause
#include "streams.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "decipher_batch.h"
#include "decipher_stage.h"
#include "entry/chunk.h"
#include "file_header.h"
#include "mpeg/encipher.h"
#include "self_check.h"
#include "stage_thread.h"
#include "text.h"
#include "threads.h"
#include "zeph/zeph.h"

namespace zeph::host {
namespace {

constexpr size_t kReadSize = size_t{1} << 20;
// Info's reads and the read buffers waiting for its census beyond which
// the reading waits: few and small, so that they stay in the cores' caches
// as they go round.
constexpr size_t kInfoReadSize = size_t{128} << 10;
constexpr size_t kCensusQueueLimit = size_t{512} << 10;

// The decoder's walk, counting the frames it deciphers (in the batch,
// before the walk's sink sees them).
struct CountingDecipher {
    DecipherBatch& batch;
    int64_t& frames;
    void OnFrame(uint8_t* values, const Frame& f)
    {
        batch.OnFrame(values, f);
        ++frames;
    }
};

// The library keeps its key string and cipher process-wide. Streams that
// are alive at once (a player's two elements, a script's threads) each
// hold this lock across every sequence of calls that depends on the state
// the one before left: keying with the header call that follows it, the
// version-3 header call, and each chunk call, which re-keys from the
// stream's own hostKeys (mode 99). So no stream ever runs under another's
// key, whatever the interleaving.
std::mutex g_library;

// Puts the cipher's key string back to empty when it goes: the library
// keeps the last key it was given, and the host is done with it.
struct LibraryRekeyed {
    ~LibraryRekeyed()
    {
        uint8_t empty[kHostKeysSize] = {};
        const std::lock_guard<std::mutex> lock(g_library);
        EncodeToZeph(ZEPH_MODE_KEYED_CHUNK, nullptr, 0, nullptr, empty);
    }
};

}  // namespace

void ThrowRefusal(const Coverage& v)
{
    throw StreamError(v.refusal, v.notMpeg ? ErrorCode::NotMpegAudio
                                 : v.kind  ? ErrorCode::Unsupported
                                           : ErrorCode::Partial);
}

namespace {

// The header call: version 2 keys the cipher with the key-encryption key
// first (an empty chunk call); version 3 hands over the wrapped key. Returns
// the version; `hostKeys` is what the chunk calls hand over after it.
int NewHeader(const KeyArg& key, uint8_t (&hostKeys)[kHostKeysSize], HeaderBytes& head)
{
    int32_t header[kHeaderValues] = {};
    int version;
    const std::lock_guard<std::mutex> lock(g_library);
    if (key.kind == KeyArg::Kind::Kek) {
        version = 2;
        std::memcpy(hostKeys, key.hex.data(), kKekDigits);
        EncodeToZeph(ZEPH_MODE_KEYED_CHUNK, nullptr, 0, nullptr, hostKeys);
        if (EncodeToZeph(ZEPH_MODE_HEADER_V2, header, 0, nullptr, hostKeys) != 1)
            throw StreamError("the system's random source failed", ErrorCode::Random);
    } else if (key.kind == KeyArg::Kind::Wrapped) {
        version = 3;
        const Wiped<Block> wrapped(ParseBlock(key.hex));
        std::memcpy(hostKeys + 4, wrapped.value.data(), wrapped.value.size());
        if (EncodeToZeph(ZEPH_MODE_HEADER_V3, header, 0, nullptr, hostKeys) != 1)
            throw StreamError("the system's random source failed", ErrorCode::Random);
    } else {
        throw StreamError("no key given", ErrorCode::Usage);
    }
    for (int i = 0; i < kHeaderValues; ++i) head[i] = static_cast<uint8_t>(header[i]);
    return version;
}

// Hands each block read from `in` to `f`; returns the count of bytes read.
template <class F>
int64_t ReadAll(const Reader& in, F&& f)
{
    std::vector<uint8_t> buf(kReadSize);
    int64_t total = 0;
    for (;;) {
        const size_t n = in(buf.data(), buf.size());
        if (n == 0) return total;
        f(buf.data(), n);
        total += static_cast<int64_t>(n);
    }
}

// Reads all of `in` and walks each block where it was read.
void WalkAll(const Reader& in, StreamWalker& walker)
{
    std::vector<uint8_t> buf(kRoomForWindows + kReadSize);
    uint8_t* const at = buf.data() + kRoomForWindows;
    for (;;) {
        const size_t n = in(at, kReadSize);
        if (n == 0) return;
        walker.FeedInPlace(at, n, kRoomForWindows);
    }
}

}  // namespace

EncodeStats EncodeStream(const Reader& in, const Writer& out, const EncodeOptions& options)
{
    StreamEncoder encoder(out, options);
    ReadAll(in, [&](const uint8_t* p, size_t n) { encoder.Feed(p, n); });
    return encoder.Finish();
}

int64_t DecodeBody(CipherState& content, const Reader& in, const Writer& out, size_t window)
{
    int64_t frames = 0;
    if (!DecipherStage::Worthwhile(2)) {
        DecipherBatch batch(content);
        CountingDecipher visitor{batch, frames};
        StreamWalker walker([&](uint8_t* v, int32_t n) { return ScanFrames(v, n, visitor); },
                            [&](const uint8_t* p, size_t n) {
                                batch.Before(p, n);
                                out(p, n);
                            },
                            window);
        walker.VisitSettledFrames([&](uint8_t* v, const Frame& f) { visitor.OnFrame(v, f); });
        WalkAll(in, walker);
        walker.Finish();
        SecureWipe(&content, sizeof content);
        return frames;
    }
    // The walk deciphers every other frame in its window and lists the
    // rest; the stage deciphers those and writes. The cipher split so, the
    // two threads take about as long (the walk also reads and copies, the
    // stage writes).
    struct Lister {
        DecipherBatch& batch;
        DecipherStage& stage;
        int64_t at;
        int64_t& frames;
        bool& handOver;
        void OnFrame(uint8_t* values, const Frame& f)
        {
            if ((handOver = !handOver))
                stage.Frame(at + f.pos + kBlockOffset, f.shape.blocks);
            else
                batch.OnFrame(values, f);
            ++frames;
        }
    };
    DecipherStage stage(content, out);
    DecipherBatch batch(content);
    StreamWalker* self = nullptr;
    bool handOver = false;
    const auto listerAt = [&](const uint8_t* v) {
        return Lister{batch, stage, self->OffsetOf(v), frames, handOver};
    };
    StreamWalker walker(
        [&](uint8_t* v, int32_t n) {
            Lister lister = listerAt(v);
            return ScanFrames(v, n, lister);
        },
        [&](const uint8_t* p, size_t n) {
            batch.Before(p, n);
            stage.Bytes(p, n);
        },
        window);
    walker.VisitSettledFrames([&](uint8_t* v, const Frame& f) { listerAt(v).OnFrame(v, f); });
    self = &walker;
    try {
        stage.WalkAll(in, walker, kRoomForWindows, kReadSize);
        walker.Finish();
    } catch (...) {
        // An output written in place keeps what came before the failure,
        // all of it, as with the one-thread walk: the stage's queue is
        // written, not dropped.
        stage.FinishAfterFailure();
        throw;
    }
    stage.Finish();
    SecureWipe(&content, sizeof content);
    return frames;
}

// Every library call of the host is made on the caller's thread, under
// the library's lock (several streams may be alive at once). The
// self-check's thread deciphers with a cipher state of the host's own,
// recovering the ContentKey the way a decoder does. The header goes out
// with the first bytes of the stream: an empty input writes nothing, even
// to standard output. The census, what a player finds: encode refuses a
// stream whose audio would stay mostly in the clear, and says what it is.
struct StreamEncoder::State {
    State(const Writer& writer, const EncodeOptions& o) : out(writer), options(o)
    {
        head.got = head.bytes.size();
        NewHeader(options.key, keys.value, head.bytes);
        if (!OpensWith(head, options.key, contentKey.value))
            throw std::logic_error("the new header does not open with its own key");
        // The check's thread writes, behind the encoder.
        check.emplace(contentKey.value, options.window, [this](const uint8_t* p, size_t n) {
            if (!headerOut) {
                out(head.bytes.data(), head.bytes.size());
                headerOut = true;
            }
            out(p, n);
        });
        encode.emplace(
            [this](uint8_t* v, int32_t n) {
                check->BeforeEncipher(v, n, encode->OffsetOf(v));
                const std::lock_guard<std::mutex> lock(g_library);
                // The exported call's byte form: the same state, the same rules.
                return EncodeChunk(ZEPH_MODE_KEYED_CHUNK, n, v, keys.value);
            },
            [this](const uint8_t* p, size_t n) { check->Output(p, n); }, options.window);
    }

    const LibraryRekeyed rekeyed;  // first: the library's key is emptied last
    Writer out;
    EncodeOptions options;
    Wiped<uint8_t[kHostKeysSize]> keys;
    FileHeader head;
    Wiped<CipherState> contentKey;
    std::optional<SelfCheck> check;
    std::optional<StreamWalker> encode;
    CensusWalker census;
    bool headerOut = false;
    int64_t inputBytes = 0;
};

StreamEncoder::StreamEncoder(const Writer& out, const EncodeOptions& options)
    : state_(new State(out, options))
{
}

StreamEncoder::~StreamEncoder()
{
    delete state_;
}

void StreamEncoder::Feed(const uint8_t* p, size_t n)
{
    State& s = *state_;
    if (n == 0) return;
    try {
        s.census.Feed(p, n);
        // The caller's bytes are its own: the check shares a copy.
        SelfCheck::Shared copy = s.check->InputBuffer();
        copy->assign(p, p + n);
        s.check->Input(copy);
        s.encode->Feed(p, n);
        s.inputBytes += static_cast<int64_t>(n);
        if (s.options.progress) s.options.progress(n);
        s.check->ThrowIfFailed();
    } catch (...) {
        // Everything handed over is still written, as a one-thread encoder
        // has written it by then.
        s.check->FinishAfterFailure();
        throw;
    }
}

EncodeStats StreamEncoder::Finish()
{
    State& s = *state_;
    EncodeStats stats;
    stats.inputBytes = s.inputBytes;
    try {
        if (stats.inputBytes == 0) throw StreamError("empty file", ErrorCode::Empty);
        s.encode->Finish();
    } catch (...) {
        s.check->FinishAfterFailure();
        throw;
    }
    s.check->Finish();
    stats.frames = s.check->frames;
    stats.inexactBytes = s.check->inexactBytes;
    stats.firstInexact = s.check->firstInexact;
    s.census.Finish();
    stats.coverage = CoverageOf(s.census.census(), stats.frames);
    if (!stats.coverage.refusal.empty()) {
        // With nothing enciphered there is nothing to keep, whatever is asked.
        if (!s.options.allowPartial || stats.frames == 0) ThrowRefusal(stats.coverage);
        stats.partial = stats.coverage.refusal;
    }
    if (stats.inexactBytes > 0 && !s.options.allowInexact)
        throw InexactError("decoding would not give the input back from byte " +
                               std::to_string(stats.firstInexact) + " on (" +
                               std::to_string(stats.inexactBytes) +
                               " bytes differ); nothing written (--allow-inexact keeps such output)",
                           stats.firstInexact, stats.inexactBytes);
    return stats;
}

struct StreamDecoder::State {
    Writer out;
    KeyArg key;
    size_t window;
    FileHeader head;
    Wiped<CipherState> content;
    std::unique_ptr<DecipherBatch> batch;  // before the walker, whose sink uses it
    std::optional<StreamWalker> walker;
    StreamTail tail;
    int64_t frames = 0;
};

StreamDecoder::StreamDecoder(const Writer& out, const KeyArg& key, size_t window) : state_(new State)
{
    state_->out = out;
    state_->key = key;
    state_->window = window;
}

StreamDecoder::~StreamDecoder()
{
    delete state_;
}

const FileHeader& StreamDecoder::header() const
{
    return state_->head;
}

void StreamDecoder::Feed(const uint8_t* p, size_t n)
{
    State& s = *state_;
    if (n == 0) return;  // nothing to add (and `p` may be null)
    s.tail.Add(p, n);
    if (!s.walker) {
        const size_t take = std::min(n, kFileHeaderSize - s.head.got);
        std::memcpy(s.head.bytes.data() + s.head.got, p, take);
        s.head.got += take;
        p += take;
        n -= take;
        if (!s.head.Complete()) return;
        OpenFileHeader(s.head, s.key, s.content.value);
        s.key.hex.Clear();
        s.batch = std::make_unique<DecipherBatch>(s.content.value);
        s.walker.emplace(
            [&s](uint8_t* v, int32_t count) {
                CountingDecipher visitor{*s.batch, s.frames};
                return ScanFrames(v, count, visitor);
            },
            [&s](const uint8_t* bytes, size_t count) {
                s.batch->Before(bytes, count);
                s.out(bytes, count);
            },
            s.window);
        s.walker->VisitSettledFrames([&s](uint8_t* v, const Frame& f) {
            CountingDecipher{*s.batch, s.frames}.OnFrame(v, f);
        });
    }
    if (n > 0) s.walker->Feed(p, n);
}

int64_t StreamDecoder::Finish(int64_t& cutAt)
{
    State& s = *state_;
    if (!s.walker) CheckFileHeader(s.head);  // throws: the header is short, or none
    s.walker->Finish();
    cutAt = s.tail.CutInsideFrame();
    return s.frames;
}

void DecodeStream(const Reader& in, const Writer& out, const KeyArg& key, size_t window)
{
    const FileHeader head = ReadFileHeader(in);
    Wiped<CipherState> content;
    OpenFileHeader(head, key, content.value);
    DecodeBody(content.value, in, out, window);
}

InfoReport InspectStream(const Reader& in, const KeyArg& key, size_t window)
{
    InfoReport report;
    const FileHeader head = ReadFileHeader(in);
    if (head.got == 0) throw StreamError("empty file", ErrorCode::Empty);
    report.fileSize = static_cast<int64_t>(head.got);
    report.zeph = head.HasMagic();

    // The census sees the clear stream: a plain file as it is, a Zeph file
    // deciphered when the key opens it, else as stored (its Xing/Info
    // frame, enciphered, then passes for audio).
    CensusWalker census;
    Wiped<CipherState> contentKey;
    CipherState& content = contentKey.value;
    bool decipher = false;
    if (report.zeph) {
        CheckFileHeader(head);
        report.hostTag = head.HostTag();
        report.headerByte8 = head.Byte8();
        report.version = head.Version();
        report.clearView = false;
        if (key.kind != KeyArg::Kind::None) {
            const bool right = OpensWith(head, key, content);
            report.key = right ? "right" : "wrong";
            decipher = report.clearView = right;
        }
    }
    const Writer toCensus = [&](const uint8_t* p, size_t n) { census.Feed(p, n); };
    // With the key, one walk both lists the frames and deciphers them: the
    // deciphering walk never reads a block region again once it has
    // confirmed its frame, so it makes the listing walk's decisions. Where
    // a second processor is counted, decode's stage deciphers every other
    // frame and feeds the census beside the walk, which deciphers the rest
    // in its window before handing the bytes over: the cipher is most of
    // the work, and split so the two threads take about as long. Measured
    // on 100 MB (minima of 15 runs): one thread 97 ms on two cores; the
    // stage deciphering all 71 ms, split 59 ms on four cores; on two cores
    // the two stage forms are within the machine's noise of each other.
    std::vector<uint8_t> readBuffer;
    std::unique_ptr<DecipherStage> stage;
    if (decipher && DecipherStage::Worthwhile(2)) stage = std::make_unique<DecipherStage>(content, toCensus);
    StreamWalker* self = nullptr;
    bool handOver = false;
    DecipherBatch batch(content);
    struct Lister {
        InfoReport& report;
        DecipherBatch* batch;
        DecipherStage* stage;
        int64_t at;
        bool& handOver;
        void OnFrame(uint8_t* values, const Frame& f)
        {
            ++report.frames[static_cast<int>(f.shape.cls)];
            if (stage != nullptr && (handOver = !handOver))
                stage->Frame(at + f.pos + kBlockOffset, f.shape.blocks);
            else if (batch != nullptr)
                batch->OnFrame(values, f);
        }
    };
    const auto listerAt = [&](const uint8_t* v) {
        return Lister{report, decipher ? &batch : nullptr, stage.get(), self->OffsetOf(v), handOver};
    };
    StreamWalker walker(
        [&](uint8_t* v, int32_t n) {
            Lister lister = listerAt(v);
            return ScanFrames(v, n, lister);
        },
        [&](const uint8_t* p, size_t n) {
            batch.Before(p, n);
            if (stage)
                stage->Bytes(p, n);
            else if (decipher)
                census.Feed(p, n);
        },
        window);
    walker.VisitSettledFrames([&](uint8_t* v, const Frame& f) { listerAt(v).OnFrame(v, f); });
    // Nothing of the walk is seen before the report.
    walker.WalkWholeBlocks();
    self = &walker;
    // The walk works on the bytes where they were read, in the room in
    // front of them for what it keeps. Without the key, which leaves them as
    // they are, the read buffers themselves then go to the census, on a
    // thread of its own where a second processor is counted, and come back
    // for the next reads.
    struct ReadBlock {
        std::vector<uint8_t> bytes;  // kRoomForWholeBlocks bytes of room, then the bytes read
        size_t Cost() const { return bytes.capacity(); }
    };
    StageThread<ReadBlock> clearCensus(
        [&](ReadBlock& b) {
            census.Feed(b.bytes.data() + kRoomForWholeBlocks, b.bytes.size() - kRoomForWholeBlocks);
        },
        kCensusQueueLimit, !decipher && Processors() >= 2);
    if (!report.zeph) {
        // A plain stream: list what the encoder would encipher.
        walker.Feed(head.bytes.data(), head.got);
        std::vector<uint8_t> first(kRoomForWholeBlocks);
        first.insert(first.end(), head.bytes.begin(), head.bytes.begin() + head.got);
        clearCensus.Push(ReadBlock{std::move(first)});
    }
    try {
        if (stage)
            report.fileSize += stage->WalkAll(in, walker, kRoomForWholeBlocks, kInfoReadSize);
        else
            for (;;) {
                // A buffer the census is done with, else the one read before.
                std::vector<uint8_t> buf = clearCensus.Buffer();
                if (buf.capacity() == 0) buf.swap(readBuffer);
                buf.resize(kRoomForWholeBlocks + kInfoReadSize);
                uint8_t* const at = buf.data() + kRoomForWholeBlocks;
                const size_t n = in(at, kInfoReadSize);
                if (n == 0) break;
                buf.resize(kRoomForWholeBlocks + n);
                report.fileSize += static_cast<int64_t>(n);
                walker.FeedInPlace(at, n, kRoomForWholeBlocks);
                if (decipher)
                    readBuffer = std::move(buf);
                else
                    clearCensus.Push(ReadBlock{std::move(buf)});
            }
        walker.Finish();
    } catch (...) {
        if (stage) stage->FinishAfterFailure();
        throw;
    }
    if (stage) stage->Finish();
    stage.reset();
    clearCensus.Finish();
    SecureWipe(&content, sizeof content);
    census.Finish();
    report.census = census.census();
    report.tagBytes = walker.TagBytes();
    const int64_t enciphered = report.frames[0] + report.frames[1] + report.frames[2];
    report.coverage = CoverageOf(report.census, enciphered);
    if (!report.zeph && enciphered == 0) ThrowRefusal(report.coverage);
    return report;
}

namespace {

std::string Fixed(double v, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

}  // namespace

std::string FormatInfo(const InfoReport& r, const std::string& file, bool json)
{
    const Census& c = r.census;
    const int64_t enciphered = r.frames[0] + r.frames[1] + r.frames[2];
    const int64_t found = c.audioFrames + (c.infoFrame.empty() ? 0 : 1);
    const int64_t clear = std::max<int64_t>(0, found - enciphered);
    const int64_t notHandled = std::min(clear, std::max<int64_t>(0, found - c.encipherable));
    const int64_t beforeTag = std::min(c.beforeTag, clear - notHandled);
    const int64_t beforeJunk = std::min(c.beforeJunk, clear - notHandled - beforeTag);
    const int64_t otherClear = clear - notHandled - beforeTag - beforeJunk;
    const int64_t rated = c.audioFrames - c.freeFormat;
    const double mean = rated > 0 ? c.sumBitRate / static_cast<double>(rated) : 0.0;
    const std::string refusal = r.zeph ? std::string() : r.coverage.refusal;
    if (json) {
        std::string s = "{\"file\":" + JsonString(file) + ",\"zeph\":" + (r.zeph ? "true" : "false");
        if (r.zeph)
            s += ",\"hostTag\":" + JsonString(r.hostTag) + ",\"version\":" + std::to_string(r.version);
        s += ",\"fileSize\":" + std::to_string(r.fileSize) +
             ",\"id3v2TagSize\":" + std::to_string(r.tagBytes) +
             ",\"id3v1TagSize\":" + std::to_string(c.trailingTagBytes);
        s += ",\"stream\":" + (c.MainKind().empty() ? std::string("null") : JsonString(c.MainKind()));
        s += ",\"frames\":{\"audio\":" + std::to_string(c.audioFrames) +
             ",\"infoFrame\":" + (c.infoFrame.empty() ? std::string("null") : JsonString(c.infoFrame)) +
             ",\"enciphered\":" + std::to_string(enciphered) +
             ",\"mpeg1Layer3\":" + std::to_string(r.frames[0]) + ",\"mpeg2\":" + std::to_string(r.frames[1]) +
             ",\"mpeg25\":" + std::to_string(r.frames[2]) + ",\"clear\":" + std::to_string(clear) +
             ",\"clearBeforeTag\":" + std::to_string(beforeTag) +
             ",\"clearBeforeJunk\":" + std::to_string(beforeJunk) +
             ",\"audioEnciphered\":" + std::to_string(r.coverage.enciphered) +
             ",\"audioInAll\":" + std::to_string(r.coverage.audio) +
             ",\"clearNotEncipherable\":" + std::to_string(notHandled) + "}";
        if (rated > 0)
            s += ",\"bitRate\":{\"min\":" + std::to_string(c.minBitRate) +
                 ",\"max\":" + std::to_string(c.maxBitRate) + ",\"mean\":" + Fixed(mean, 1) + "}";
        s += ",\"durationSeconds\":" + Fixed(c.PlayerSeconds(), 3) + ",\"durationFrom\":\"frames\"";
        if (c.infoFrameCount >= 0) s += ",\"infoFrameCount\":" + std::to_string(c.infoFrameCount);
        if (c.InfoFrameDisagrees()) s += ",\"infoFrameDisagrees\":true";
        if (!refusal.empty()) s += ",\"encodeRefuses\":" + JsonString(refusal);
        if (c.endsInsideFrame >= 0) s += ",\"endsInsideFrame\":" + std::to_string(c.endsInsideFrame);
        if (!r.clearView) s += ",\"infoFrameHidden\":true";
        if (!r.key.empty()) s += ",\"key\":" + JsonString(r.key);
        return s + ",\"schema\":" + std::to_string(kReportSchema) + "}\n";
    }
    auto frames = [](int64_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); };
    std::string s = Printable(file) + "\n";
    if (r.zeph)
        s += "  format:     Zeph version " + std::to_string(r.version) + ", host tag " +
             Printable(r.hostTag) + "\n";
    else
        s += "  format:     not a Zeph file\n";
    s += "  file size:  " + std::to_string(r.fileSize) + " bytes\n";
    s += "  ID3v2 tag:  " + (r.tagBytes > 0 ? std::to_string(r.tagBytes) + " bytes" : std::string("none")) +
         "\n";
    if (c.trailingTagBytes > 0) s += "  ID3v1 tag:  " + std::to_string(c.trailingTagBytes) + " bytes\n";
    if (!c.MainKind().empty())
        s += "  stream:     " + c.MainKind() + (c.freeFormat > 0 ? ", free format" : "") + "\n";
    s += "  audio:      " + frames(c.audioFrames);
    if (!c.infoFrame.empty())
        s += ", behind " + std::string(c.infoFrame == "Info" ? "an " : "a ") + c.infoFrame + " frame";
    if (!r.clearView) s += " (without the key a Xing/Info frame passes for audio)";
    s += "\n";
    if (rated > 0)
        s += "  bit rate:   " + std::to_string(c.minBitRate / 1000) + "-" +
             std::to_string(c.maxBitRate / 1000) + " kbit/s, mean " + Fixed(mean / 1000, 1) + " kbit/s\n";
    s += "  duration:   " + Fixed(c.PlayerSeconds(), 3) + " s";
    if (c.InfoFrameDisagrees())
        s += " (the " + c.infoFrame + " frame says " + frames(c.infoFrameCount) + ", " +
             Fixed(c.infoSeconds, 3) + " s: it disagrees with the frames counted)";
    s += "\n";
    if (c.endsInsideFrame >= 0)
        s += "  end:        cut inside a frame at byte " + std::to_string(c.endsInsideFrame) + "\n";
    s += std::string(r.zeph ? "  enciphered: " : "  enciphers:  ") + frames(enciphered) +
         " (MPEG-1 Layer III " + std::to_string(r.frames[0]) + ", MPEG-2 " + std::to_string(r.frames[1]) +
         ", MPEG-2.5 " + std::to_string(r.frames[2]) + ")" +
         (!c.infoFrame.empty() && enciphered > 0 ? ", the " + c.infoFrame + " frame included" : "") + "\n";
    s += "  clear:      " + frames(clear);
    std::vector<std::string> why;
    if (beforeTag > 0)
        why.push_back(std::to_string(beforeTag) +
                      " before a trailing tag: no frame sync follows to confirm it");
    if (notHandled > 0) why.push_back(std::to_string(notHandled) + " of a kind the format does not encipher");
    if (beforeJunk > 0)
        why.push_back(std::to_string(beforeJunk) +
                      " before padding or junk: no frame sync follows to confirm it");
    if (otherClear > 0) why.push_back(std::to_string(otherClear) + " not confirmed by the format's scanner");
    for (size_t i = 0; i < why.size(); ++i) s += (i == 0 ? " (" : "; ") + why[i];
    s += why.empty() ? "\n" : ")\n";
    s += "  share:      " + r.coverage.Share() +
         (refusal.empty() ? "" : " (encode refuses it: " + refusal + ")") + "\n";
    if (!r.key.empty()) s += "  key:        " + r.key + "\n";
    return s;
}

}  // namespace zeph::host
