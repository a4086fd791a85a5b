// SPDX-License-Identifier: BSD-2-Clause
#include "commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "console.h"
#include "decipher_stage.h"
#include "file_io.h"
#include "keys.h"
#include "mpeg/encipher.h"
#include "random_seam.h"
#include "report.h"
#include "self_check.h"
#include "zeph/zeph.h"

namespace zeph::host {
namespace {

constexpr size_t kReadSize = size_t{1} << 20;
constexpr uint8_t kMagic[4] = {'Z', 'E', 'P', 'H'};

// The decoder's walk, counting the frames it deciphers.
struct CountingDecipher {
    DecipherVisitor inner;
    int64_t& frames;
    void OnFrame(int32_t* values, const Frame& f)
    {
        inner.OnFrame(values, f);
        ++frames;
    }
};

// The walk as a lister: changes nothing, counts the frames by class.
struct FrameLister {
    InfoReport& report;
    void OnFrame(int32_t*, const Frame& f) { ++report.frames[static_cast<int>(f.shape.cls)]; }
};

// Whether the key-encryption key for a file of `version`, from the user's
// key, opens `header`; if so `content` holds its ContentKey. No copy of
// either key stays behind.
bool OpensWith(int version, const KeyArg& key, const HeaderBytes& header, CipherState& content)
{
    if (version == 2 && key.kind != KeyArg::Kind::Kek)
        throw StreamError("a version-2 file: give its key with --kek, not --wrapped-key");
    if (version == 3 && key.kind != KeyArg::Kind::Wrapped)
        throw StreamError("a version-3 file: give its key with --wrapped-key, not --kek");
    Wiped<CipherState> kek;
    if (version == 2) {
        KekState(key.hex, kek.value);
    } else {
        const Wiped<Block> wrapped(ParseBlock(key.hex));
        UnwrapKek(wrapped.value, kek.value);
    }
    return ContentKeyFromHeader(kek.value, header, content);
}

// Puts the cipher's key string back to empty when it goes: the library
// keeps the last key it was given, and the host is done with it.
struct LibraryRekeyed {
    ~LibraryRekeyed()
    {
        uint8_t empty[kHostKeysSize] = {};
        EncodeToZeph(ZEPH_MODE_KEYED_CHUNK, nullptr, 0, nullptr, empty);
    }
};

// Reads up to a FileHeader's 26 bytes; `got` is how many there were.
HeaderBytes ReadHeader(const Reader& in, size_t& got)
{
    HeaderBytes h{};
    got = 0;
    while (got < h.size()) {
        const size_t n = in(h.data() + got, h.size() - got);
        if (n == 0) break;
        got += n;
    }
    return h;
}

bool HasMagic(const HeaderBytes& h, size_t got)
{
    return got >= 4 && std::memcmp(h.data(), kMagic, 4) == 0;
}

void CheckHeader(const HeaderBytes& h, size_t got)
{
    if (got == 0) throw StreamError("empty file");
    if (!HasMagic(h, got)) throw StreamError("not a Zeph file");
    if (got < h.size())
        throw StreamError("shorter than the 26-byte Zeph header (" + std::to_string(got) + " bytes)");
    if (h[9] != 2 && h[9] != 3) throw StreamError("unknown version " + std::to_string(h[9]));
}

std::string HostTag(const HeaderBytes& h)
{
    return std::string(h.begin() + 4, h.begin() + 8);
}

Reader ReaderOf(Input& in)
{
    return [&in](uint8_t* out, size_t size) { return in.Read(out, size); };
}

// Runs `body`, turning its failures into a status that names `file` unless
// the failure names its own.
template <class F>
Status Guarded(const std::string& file, F&& body)
{
    Status st;
    try {
        body(st);
    } catch (const Failure& e) {
        st.code = kExitFailure;
        st.message = e.what();
    } catch (const std::runtime_error& e) {  // StreamError, and what the system refused
        st.code = kExitFailure;
        st.message = file + ": " + e.what();
    } catch (const std::exception& e) {
        st.code = kExitFailure;
        st.message = file + ": internal error: " + e.what();
    }
    return st;
}

std::string DisplayName(const std::string& path)
{
    return path == "-" ? "stdin" : path;
}

std::string DisplayOut(const std::string& path)
{
    return path == "-" ? "stdout" : path;
}

// The time since `start`, for --verbose.
std::string Seconds(std::chrono::steady_clock::time_point start)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return buf;
}

// The last part of a path.
std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWithNoCase(const std::string& s, const std::string& end)
{
    if (s.size() < end.size()) return false;
    for (size_t i = 0; i < end.size(); ++i) {
        const char c = s[s.size() - end.size() + i];
        if (std::tolower(static_cast<unsigned char>(c)) != end[i]) return false;
    }
    return true;
}

// Whether a file's name has an ending of its own: a dot after its first
// character.
bool HasEnding(const std::string& name)
{
    const size_t dot = BaseName(name).find_last_of('.');
    return dot != std::string::npos && dot > 0;
}

}  // namespace

std::string NothingToEncipher(const Census& c)
{
    if (c.freeFormat > 0) return "free-format bit rate: not supported";
    const std::string kind = c.MainKind();
    if (!kind.empty()) return kind + ": not a stream this format enciphers";
    return "no MPEG audio frames found";
}

namespace {

// The header call: version 2 keys the cipher with the key-encryption key
// first (an empty chunk call); version 3 hands over the wrapped key. Returns
// the version; `hostKeys` is what the chunk calls hand over after it.
int NewHeader(const KeyArg& key, uint8_t (&hostKeys)[kHostKeysSize], HeaderBytes& head)
{
    int32_t header[kHeaderValues] = {};
    int version;
    if (key.kind == KeyArg::Kind::Kek) {
        version = 2;
        std::memcpy(hostKeys, key.hex.data(), kKekDigits);
        EncodeToZeph(ZEPH_MODE_KEYED_CHUNK, nullptr, 0, nullptr, hostKeys);
        if (EncodeToZeph(ZEPH_MODE_HEADER_V2, header, 0, nullptr, hostKeys) != 1)
            throw StreamError("the system's random source failed");
    } else if (key.kind == KeyArg::Kind::Wrapped) {
        version = 3;
        const Wiped<Block> wrapped(ParseBlock(key.hex));
        std::memcpy(hostKeys + 4, wrapped.value.data(), wrapped.value.size());
        if (EncodeToZeph(ZEPH_MODE_HEADER_V3, header, 0, nullptr, hostKeys) != 1)
            throw StreamError("the system's random source failed");
    } else {
        throw StreamError("no key given");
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

}  // namespace

EncodeStats EncodeStream(const Reader& in, const Writer& out, const EncodeOptions& options)
{
    // Every library call of the program is made here, on this thread: the
    // library allows one call at a time per process. The self-check's thread
    // deciphers with a cipher state of the host's own.
    const LibraryRekeyed rekeyed;
    Wiped<uint8_t[kHostKeysSize]> keys;
    uint8_t(&hostKeys)[kHostKeysSize] = keys.value;
    HeaderBytes head{};
    const int version = NewHeader(options.key, hostKeys, head);
    // The self-check recovers the ContentKey the way a decoder does.
    Wiped<CipherState> contentKey;
    CipherState& content = contentKey.value;
    if (!OpensWith(version, options.key, head, content))
        throw std::logic_error("the new header does not open with its own key");

    SelfCheck check(content, options.window);
    // The header goes out with the first bytes of the stream: an empty
    // input writes nothing, even to standard output.
    bool headerOut = false;
    StreamWalker* self = nullptr;
    StreamWalker encode(
        [&](int32_t* v, int32_t n) {
            check.BeforeEncipher(v, n, self->OffsetOf(v));
            return EncodeToZeph(ZEPH_MODE_KEYED_CHUNK, nullptr, n, v, hostKeys);
        },
        [&](const uint8_t* p, size_t n) {
            if (!headerOut) {
                out(head.data(), head.size());
                headerOut = true;
            }
            out(p, n);
            check.Output(p, n);
        },
        options.window);
    self = &encode;

    // What a player finds, to say what the stream is if nothing can be
    // enciphered; not needed once a frame is.
    CensusWalker census;
    EncodeStats stats;
    stats.inputBytes = ReadAll(in, [&](const uint8_t* p, size_t n) {
        if (!check.AnyFrame()) census.Feed(p, n);
        check.Input(p, n);
        encode.Feed(p, n);
        if (options.progress) options.progress(n);
    });
    if (stats.inputBytes == 0) throw StreamError("empty file");
    encode.Finish();
    check.Finish();
    stats.frames = check.frames;
    stats.inexactBytes = check.inexactBytes;
    stats.firstInexact = check.firstInexact;
    if (stats.frames == 0) {
        census.Finish();
        throw StreamError(NothingToEncipher(census.census()));
    }
    if (stats.inexactBytes > 0 && !options.allowInexact)
        throw InexactError("decoding would not give the input back from byte " +
                               std::to_string(stats.firstInexact) + " on (" +
                               std::to_string(stats.inexactBytes) +
                               " bytes differ); nothing written (--allow-inexact keeps such output)",
                           stats.firstInexact, stats.inexactBytes);
    return stats;
}

namespace {

// Checks a FileHeader and recovers its ContentKey with the user's key.
void OpenHeader(const HeaderBytes& head, size_t got, const KeyArg& key, CipherState& content)
{
    CheckHeader(head, got);
    if (!OpensWith(head[9], key, head, content)) throw StreamError("wrong key");
}

// The stream behind the header, deciphered; the frames deciphered.
int64_t DecipherRest(CipherState& content, const Reader& in, const Writer& out, size_t window)
{
    int64_t frames = 0;
    if (!DecipherStage::Worthwhile()) {
        StreamWalker walker(
            [&](int32_t* v, int32_t n) {
                CountingDecipher visitor{DecipherVisitor{content}, frames};
                return ScanFrames(v, n, visitor);
            },
            out, window);
        ReadAll(in, [&](const uint8_t* p, size_t n) { walker.Feed(p, n); });
        walker.Finish();
        SecureWipe(&content, sizeof content);
        return frames;
    }
    // The walk lists; the stage deciphers and writes.
    struct Lister {
        DecipherStage& stage;
        int64_t at;
        int64_t& frames;
        void OnFrame(int32_t*, const Frame& f)
        {
            stage.Frame(at + f.pos + kBlockOffset, f.shape.blocks);
            ++frames;
        }
    };
    DecipherStage stage(content, out);
    StreamWalker* self = nullptr;
    StreamWalker walker(
        [&](int32_t* v, int32_t n) {
            Lister lister{stage, self->OffsetOf(v), frames};
            return ScanFrames(v, n, lister);
        },
        [&](const uint8_t* p, size_t n) { stage.Bytes(p, n); }, window);
    self = &walker;
    try {
        ReadAll(in, [&](const uint8_t* p, size_t n) { walker.Feed(p, n); });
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

}  // namespace

void DecodeStream(const Reader& in, const Writer& out, const KeyArg& key, size_t window)
{
    size_t got = 0;
    const HeaderBytes head = ReadHeader(in, got);
    Wiped<CipherState> content;
    OpenHeader(head, got, key, content.value);
    DecipherRest(content.value, in, out, window);
}

InfoReport InspectStream(const Reader& in, const KeyArg& key, size_t window)
{
    InfoReport report;
    size_t got = 0;
    const HeaderBytes head = ReadHeader(in, got);
    if (got == 0) throw StreamError("empty file");
    report.fileSize = static_cast<int64_t>(got);
    report.zeph = HasMagic(head, got);

    StreamWalker walker(
        [&](int32_t* v, int32_t n) {
            FrameLister lister{report};
            return ScanFrames(v, n, lister);
        },
        [](const uint8_t*, size_t) {}, window);
    // The census sees the clear stream: a plain file as it is, a Zeph file
    // deciphered when the key opens it, else as stored (its Xing/Info
    // frame, enciphered, then passes for audio).
    CensusWalker census;
    Wiped<CipherState> contentKey;
    CipherState& content = contentKey.value;
    std::unique_ptr<StreamWalker> clear;
    if (report.zeph) {
        CheckHeader(head, got);
        report.hostTag = HostTag(head);
        report.headerByte8 = head[8];
        report.version = head[9];
        report.clearView = false;
        if (key.kind != KeyArg::Kind::None) {
            const bool right = OpensWith(report.version, key, head, content);
            report.key = right ? "right" : "wrong";
            if (right) {
                report.clearView = true;
                clear = std::make_unique<StreamWalker>(
                    [&](int32_t* v, int32_t n) { return DecipherFrames(content, v, n); },
                    [&](const uint8_t* p, size_t n) { census.Feed(p, n); }, window);
            }
        }
    } else {
        // A plain stream: list what the encoder would encipher.
        walker.Feed(head.data(), got);
        census.Feed(head.data(), got);
    }
    report.fileSize += ReadAll(in, [&](const uint8_t* p, size_t n) {
        walker.Feed(p, n);
        if (clear)
            clear->Feed(p, n);
        else
            census.Feed(p, n);
    });
    walker.Finish();
    if (clear) clear->Finish();
    SecureWipe(&content, sizeof content);
    census.Finish();
    report.census = census.census();
    report.tagBytes = walker.TagBytes();
    const int64_t enciphered = report.frames[0] + report.frames[1] + report.frames[2];
    if (!report.zeph && enciphered == 0) throw StreamError(NothingToEncipher(report.census));
    return report;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8Length(const std::string& s, size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
        return 0;
    return n;
}

}  // namespace

std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += s[i];
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c < 0x80) {
            out += s[i];
        } else if (const size_t n = Utf8Length(s, i); n > 0) {
            out.append(s, i, n);
            i += n - 1;
        } else {
            // A file name need not be UTF-8. A byte that is not part of a
            // well-formed sequence becomes the lone surrogate U+DC00 + byte,
            // which well-formed UTF-8 never yields: the name can be had back
            // exactly (Python: .encode("utf-8", "surrogateescape")).
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\udc%02x", c);
            out += esc;
        }
    }
    return out + "\"";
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
    const int64_t otherClear = clear - notHandled - beforeTag;
    const int64_t rated = c.audioFrames - c.freeFormat;
    const double mean = rated > 0 ? c.sumBitRate / static_cast<double>(rated) : 0.0;
    const std::string durationFrom = c.infoFrameCount >= 0 ? c.infoFrame : "frames";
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
             ",\"clearNotEncipherable\":" + std::to_string(notHandled) + "}";
        if (rated > 0)
            s += ",\"bitRate\":{\"min\":" + std::to_string(c.minBitRate) +
                 ",\"max\":" + std::to_string(c.maxBitRate) + ",\"mean\":" + Fixed(mean, 1) + "}";
        s += ",\"durationSeconds\":" + Fixed(c.PlayerSeconds(), 3) +
             ",\"durationFrom\":" + JsonString(durationFrom);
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
    s += "  duration:   " + Fixed(c.PlayerSeconds(), 3) + " s" +
         (c.infoFrameCount >= 0 ? " (from the " + c.infoFrame + " frame)" : "") + "\n";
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
    if (otherClear > 0) why.push_back(std::to_string(otherClear) + " not confirmed by the format's scanner");
    for (size_t i = 0; i < why.size(); ++i) s += (i == 0 ? " (" : "; ") + why[i];
    s += why.empty() ? "\n" : ")\n";
    if (!r.key.empty()) s += "  key:        " + r.key + "\n";
    return s;
}

Status EncodeFile(const std::string& in, const std::string& out, const EncodeOptions& options,
                  const InTree& inAt, const InTree& outAt)
{
    UseRandomSeedFromEnvironment();
    return Guarded(DisplayName(in), [&](Status& st) {
        const auto start = std::chrono::steady_clock::now();
        RefuseTerminalInput(in);
        Input input(in, 0, inAt);
        if (input.IsRegular() && input.info().size == 0) throw Failure(input.name(), "empty file");
        // Every refusal of the output comes before any input is read. A Zeph
        // file is refused before the output gets a name: enciphered again,
        // it would come back only after two decodes.
        Output output(out, options.force, &input.info(), options.namedOutput, outAt);
        size_t got = 0;
        const Reader reader = ReaderOf(input);
        const HeaderBytes head = ReadHeader(reader, got);
        if (HasMagic(head, got))
            throw StreamError("already a Zeph file (decode it, or encode the MP3 it came from)");
        size_t served = 0;
        const Reader again = [&](uint8_t* p, size_t size) {
            if (served == got) return reader(p, size);
            const size_t n = std::min(size, got - served);
            std::memcpy(p, head.data() + served, n);
            served += n;
            return n;
        };
        int64_t written = 0;
        auto tally = std::make_unique<Tally>();
        const Reader counted = [&](uint8_t* p, size_t size) {
            const size_t n = again(p, size);
            tally->Clear(p, n);
            return n;
        };
        // Whether a false sync fools the decoder depends on the ContentKey.
        // Where the input can be read again and the output is not visible
        // yet, another key (a new header call) is tried before refusing.
        const bool canRetry = input.IsRegular() && output.CanRestart();
        EncodeStats stats;
        for (int attempt = 1;; ++attempt) {
            const bool last = !canRetry || attempt == kContentKeyAttempts;
            EncodeOptions once = options;
            once.allowInexact = options.allowInexact && last;
            try {
                stats = EncodeStream(
                    counted,
                    [&](const uint8_t* p, size_t n) {
                        output.Write(p, n);
                        tally->Output(p, n);
                        written += static_cast<int64_t>(n);
                    },
                    once);
                if (attempt > 1)
                    st.notes.push_back(input.name() + ": ContentKey " + std::to_string(attempt) + " of " +
                                       std::to_string(kContentKeyAttempts) + " decodes back exactly");
                break;
            } catch (const InexactError& e) {
                const std::string differs = "decoding would not give the input back from byte " +
                                            std::to_string(e.firstInexact) + " on (" +
                                            std::to_string(e.inexactBytes) + " bytes differ)";
                // Written in place, the bytes are already out: say so, so
                // that nobody keeps them for a faithful encoding.
                const std::string kept = output.CanRestart()
                                             ? "nothing written"
                                             : "what was written to " +
                                                   (out == "-" ? std::string("stdout") : out) +
                                                   " is not a faithful encoding: discard it";
                if (!canRetry)
                    throw StreamError(differs + " under this run's ContentKey; " + kept +
                                      " (a retry may work: each run draws another key; --allow-inexact keeps "
                                      "such output)");
                if (last)
                    throw StreamError("no ContentKey worked (" + std::to_string(kContentKeyAttempts) +
                                      " tried): " + differs +
                                      " under the last; nothing written (--allow-inexact keeps such output)");
                input.Rewind(static_cast<int64_t>(got));
                served = 0;
                output.Restart();
                written = 0;
                tally = std::make_unique<Tally>();
            }
        }
        if (stats.inexactBytes > 0)
            st.warnings.push_back(input.name() + ": decoding will not give the input back from byte " +
                                  std::to_string(stats.firstInexact) + " on (" +
                                  std::to_string(stats.inexactBytes) + " bytes differ); kept as asked");
        if (input.IsRegular()) output.KeepModificationTime(input.info());
        output.Commit();
        st.facts.inputBytes = stats.inputBytes;
        st.facts.outputBytes = written;
        tally->Finish(st.facts, stats.frames);
        st.notes.push_back(input.name() + " -> " + DisplayOut(out) + ": " + std::to_string(stats.frames) +
                           " frames enciphered, " + std::to_string(stats.inputBytes) + " bytes in, " +
                           std::to_string(written) + " out, " + Seconds(start));
    });
}

Status DecodeFile(const std::string& in, const std::string& out, const KeyArg& key, bool force, size_t window,
                  const std::function<void(size_t)>& progress, bool namedOutput, bool strict,
                  const InTree& inAt, const InTree& outAt)
{
    return Guarded(DisplayName(in), [&](Status& st) {
        const auto start = std::chrono::steady_clock::now();
        RefuseTerminalInput(in);
        Input input(in, 0, inAt);
        // Every refusal of the output comes before any input is read; the
        // header and key are checked before the output gets a name.
        Output output(out, force, &input.info(), namedOutput, outAt);
        size_t got = 0;
        int64_t read = 0, written = 0;
        const Reader file = ReaderOf(input);
        StreamTail tail;  // to tell a file cut inside its last frame
        const Reader reader = [&](uint8_t* p, size_t size) {
            const size_t n = file(p, size);
            read += static_cast<int64_t>(n);
            tail.Add(p, n);
            if (progress && n > 0) progress(n);
            return n;
        };
        const HeaderBytes head = ReadHeader(reader, got);
        Wiped<CipherState> content;
        OpenHeader(head, got, key, content.value);
        Tally tally;
        const int64_t frames = DecipherRest(
            content.value, reader,
            [&](const uint8_t* p, size_t n) {
                output.Write(p, n);
                tally.Output(p, n);
                tally.Clear(p, n);
                written += static_cast<int64_t>(n);
            },
            window);
        if (const int64_t at = tail.CutInsideFrame(); at >= 0) {
            const std::string ends = EndsInsideFrame(at);
            if (strict) throw StreamError(ends + " (--strict)");
            st.warnings.push_back(input.name() + ": " + ends);
        }
        if (input.IsRegular()) output.KeepModificationTime(input.info());
        output.Commit();
        st.facts.inputBytes = read;
        st.facts.outputBytes = written;
        tally.Finish(st.facts, frames);
        st.facts.version = head[9];
        st.facts.hostTag = HostTag(head);
        st.notes.push_back(input.name() + " -> " + DisplayOut(out) + ": " + std::to_string(frames) +
                           " frames deciphered, " + std::to_string(read) + " bytes in, " +
                           std::to_string(written) + " out, " + Seconds(start));
    });
}

Status InfoFile(const std::string& in, const KeyArg& key, bool json, size_t window, const InTree& inAt)
{
    return Guarded(DisplayName(in), [&](Status& st) {
        Input input(in, 0, inAt);
        const InfoReport report = InspectStream(ReaderOf(input), key, window);
        // Stored files may exist with such headers: said, not refused.
        const char* const tagOf = report.version == 2 ? "ZORA" : "VERI";
        if (report.zeph && report.hostTag != tagOf)
            st.warnings.push_back(input.name() + ": the header's host tag '" + report.hostTag +
                                  "' is not the tag of version " + std::to_string(report.version) + " (" +
                                  tagOf + ")");
        if (report.zeph && report.headerByte8 != 0)
            st.warnings.push_back(input.name() + ": the header's byte 8 is " +
                                  std::to_string(report.headerByte8) + ", not 0");
        st.output = FormatInfo(report, input.name(), json);
    });
}

Status WrapKey(std::string_view kek)
{
    return Guarded("wrap-key", [&](Status& st) {
        Wiped<Block> b;
        WrapKek(kek, b.value);
        st.output = ToHex(b.value.data(), b.value.size());
        st.output += '\n';
    });
}

std::string EncodedName(const std::string& in)
{
    if (EndsWithNoCase(BaseName(in), ".zeph")) return "";
    const std::string base = BaseName(in);
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".mp3") == 0)
        return in.substr(0, in.size() - 4) + ".zeph";
    return in + ".zeph";
}

std::string DecodedName(const std::string& in)
{
    const std::string base = BaseName(in);
    if (base.size() <= 5 || !EndsWithNoCase(base, ".zeph")) return "";
    const std::string stem = in.substr(0, in.size() - 5);
    return HasEnding(stem) ? stem : stem + ".mp3";
}

}  // namespace zeph::host
