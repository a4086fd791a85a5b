// SPDX-License-Identifier: BSD-2-Clause
// The web page's WebAssembly entry points: the program's own encode, decode
// and info walks (tools/zeph/jobs/commands.cpp over the stream walker), reading
// and writing through the page's worker instead of files.
//
// Each entry point runs one job to its end and returns a JSON text; the
// worker supplies the input with zephRead, takes the output with zephWrite
// and hears of progress through zephProgress. Only version-2 files are
// handled: a version-3 key is unwrapped with the MasterKey, which a module
// served to browsers must not hold.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/random.h>
#include <unistd.h>

#include "error.h"
#include "file_header.h"
#include "keys.h"
#include "naming.h"
#include "stream_census.h"
#include "streams.h"

// clang-format off
EM_JS(size_t, ZephRead, (uint8_t* out, size_t size), { return Module.zephRead(out, size); });
EM_JS(void, ZephWrite, (const uint8_t* bytes, size_t count), { Module.zephWrite(bytes, count); });
EM_JS(void, ZephProgress, (double bytes), { Module.zephProgress(bytes); });
// clang-format on

// Emscripten's C library declares getrandom, which the library's random
// source calls, but does not define it; getentropy draws from the
// browser's crypto.getRandomValues, at most 256 bytes a call.
extern "C" ssize_t getrandom(void* out, size_t size, unsigned)
{
    auto* p = static_cast<uint8_t*>(out);
    for (size_t left = size; left > 0;) {
        const size_t n = std::min<size_t>(left, 256);
        if (getentropy(p, n) != 0) return -1;
        p += n;
        left -= n;
    }
    return static_cast<ssize_t>(size);
}

namespace zeph::host {
namespace {

constexpr int kRatePoints = 240;

std::string g_result;

const char* Result(std::string json)
{
    g_result = std::move(json);
    return g_result.c_str();
}

std::string Quoted(const std::string& s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

const char* Failed(const std::string& code, const std::string& message)
{
    return Result("{\"ok\":false,\"error\":" + Quoted(code) + ",\"message\":" + Quoted(message) + "}");
}

// The key field: ten hex digits, or empty (info without a key).
bool TakeKek(const char* text, KeyArg& key, std::string& problem)
{
    key = KeyArg{};
    if (text == nullptr || text[0] == '\0') return true;
    const std::string_view hex(text);
    try {
        CheckHex(hex, kKekDigits, "key");
    } catch (const UsageError& e) {
        problem = e.what();
        return false;
    }
    key.kind = KeyArg::Kind::Kek;
    key.hex = hex;
    return true;
}

void Forget(KeyArg& key)
{
    key.hex.Clear();
}

// The input from the worker, with its first bytes read ahead so that a
// Zeph header's version can be looked at before the walk starts. Counts
// what it hands out, for the progress bar.
class PageInput {
public:
    PageInput() : head_(ReadFileHeader([](uint8_t* out, size_t size) { return ZephRead(out, size); })) {}
    bool Zeph() const { return head_.HasMagic(); }
    int Version() const { return head_.Version(); }

    size_t Read(uint8_t* out, size_t size)
    {
        size_t n;
        if (used_ < head_.got) {
            n = std::min(size, head_.got - used_);
            std::memcpy(out, head_.bytes.data() + used_, n);
            used_ += n;
        } else {
            n = ZephRead(out, size);
        }
        total_ += static_cast<double>(n);
        ZephProgress(total_);
        return n;
    }
    Reader AsReader()
    {
        return [this](uint8_t* out, size_t size) { return Read(out, size); };
    }

private:
    FileHeader head_;
    size_t used_ = 0;
    double total_ = 0;
};

const char* RefuseVersion3()
{
    return Failed("version3",
                  "This is a version-3 Zeph file. Its key is unwrapped with the MasterKey, and this page "
                  "does not hold it: anything sent to a browser is public. Decode it with the zeph "
                  "program: zeph decode --wrapped-key <32 hex digits> FILE");
}

// Bit rate over playing time, for the page's picture: what a player finds
// (the host's census, which walks the bytes as they are), looked at after
// every kRateStep bytes and later averaged into kRatePoints stretches of
// equal time.
class RateRecorder {
public:
    void Feed(const uint8_t* bytes, size_t count)
    {
        for (size_t at = 0; at < count;) {
            const size_t n = std::min(kRateStep, count - at);
            census_.Feed(bytes + at, n);
            at += n;
            Mark();
        }
    }
    void Finish()
    {
        census_.Finish();
        Mark();
    }
    // Each stretch gets the mean rate of the marks around it: from the last
    // mark before its start to the first at or after its end.
    std::string Points() const
    {
        std::string s = "[";
        const double seconds = marks_.back().seconds;
        if (seconds > 0) {
            size_t from = 0, to = 0;
            for (int p = 0; p < kRatePoints; ++p) {
                const double start = seconds * p / kRatePoints, end = seconds * (p + 1) / kRatePoints;
                while (from + 1 < marks_.size() && marks_[from + 1].seconds <= start) ++from;
                to = std::max(to, from + 1);
                while (to + 1 < marks_.size() && marks_[to].seconds < end) ++to;
                const int64_t n = to < marks_.size() ? marks_[to].rated - marks_[from].rated : 0;
                if (p > 0) s += ",";
                s += n > 0 ? std::to_string(std::lround((marks_[to].sum - marks_[from].sum) /
                                                        static_cast<double>(n) / 1000))
                           : "null";
            }
        }
        return s + "]";
    }

private:
    static constexpr size_t kRateStep = 4 << 10;
    struct Stop {
        double seconds = 0, sum = 0;  // playing time, bit rates added up
        int64_t rated = 0;            // frames with a bit-rate index
    };
    void Mark()
    {
        const Census& c = census_.census();
        const int64_t rated = c.audioFrames - c.freeFormat;
        if (marks_.back().rated == rated) return;
        marks_.push_back({c.seconds, c.sumBitRate, rated});
    }
    CensusWalker census_;
    std::vector<Stop> marks_{Stop{}};
};

template <class F>
const char* Guarded(F&& body)
{
    try {
        return body();
    } catch (const Error& e) {
        // The page words a few codes itself (app.js); the others show the
        // message as it stands.
        return Failed(ErrorName(e.code()), e.what());
    } catch (const std::exception& e) {
        return Failed("internal", std::string("internal error: ") + e.what());
    }
}

}  // namespace
}  // namespace zeph::host

using namespace zeph::host;

extern "C" {

// Enciphers the input into a new version-2 Zeph file under the ten-digit
// key-encryption key `kek`, checking on the way that it decodes back.
EMSCRIPTEN_KEEPALIVE const char* zw_encode(const char* kek, int allowInexact)
{
    EncodeOptions options;
    std::string problem;
    if (!TakeKek(kek, options.key, problem) || options.key.kind == KeyArg::Kind::None)
        return Failed("badKey", problem.empty() ? "no key given" : problem);
    options.allowInexact = allowInexact != 0;
    const char* result = Guarded([&] {
        PageInput input;
        if (input.Zeph()) throw StreamError(kAlreadyZeph, ErrorCode::AlreadyZeph);
        const EncodeStats stats = EncodeStream(
            input.AsReader(), [](const uint8_t* p, size_t n) { ZephWrite(p, n); }, options);
        std::string json = "{\"ok\":true,\"inputBytes\":" + std::to_string(stats.inputBytes) +
                           ",\"frames\":" + std::to_string(stats.frames) +
                           ",\"share\":" + Quoted(stats.coverage.Share());
        if (stats.inexactBytes > 0)
            json += ",\"warning\":" + Quoted("decoding will not give the input back from byte " +
                                             std::to_string(stats.firstInexact) + " on (" +
                                             std::to_string(stats.inexactBytes) + " bytes differ)");
        return Result(json + "}");
    });
    Forget(options.key);
    return result;
}

// The clear stream of a version-2 Zeph file.
EMSCRIPTEN_KEEPALIVE const char* zw_decode(const char* kek)
{
    KeyArg key;
    std::string problem;
    if (!TakeKek(kek, key, problem) || key.kind == KeyArg::Kind::None)
        return Failed("badKey", problem.empty() ? "no key given" : problem);
    const char* result = Guarded([&] {
        PageInput input;
        if (input.Zeph() && input.Version() == 3) return RefuseVersion3();
        // The file's last bytes tell a file cut inside its last frame, as
        // the program's decode tells it: that frame stays as stored.
        StreamTail tail;
        const Reader inner = input.AsReader();
        const Reader reader = [&](uint8_t* p, size_t size) {
            const size_t n = inner(p, size);
            tail.Add(p, n);
            return n;
        };
        DecodeStream(
            reader, [](const uint8_t* p, size_t n) { ZephWrite(p, n); }, key);
        std::string json = "{\"ok\":true";
        if (const int64_t at = tail.CutInsideFrame(); at >= 0)
            json += ",\"warning\":" + Quoted(EndsInsideFrame(at));
        return Result(json + "}");
    });
    Forget(key);
    return result;
}

// What `zeph info --json` reports for the input named `name`, with the key
// checked when one is given, and the bit rate over time.
EMSCRIPTEN_KEEPALIVE const char* zw_info(const char* kek, const char* name)
{
    KeyArg key;
    std::string problem;
    if (!TakeKek(kek, key, problem)) return Failed("badKey", problem);
    const char* result = Guarded([&] {
        PageInput input;
        const bool zeph = input.Zeph();
        if (zeph && input.Version() == 3) return RefuseVersion3();
        // The same bytes the info walk sees, behind the header, looked at
        // once more for the picture.
        RateRecorder rates;
        size_t skip = zeph ? kFileHeaderSize : 0;
        const Reader inner = input.AsReader();
        const Reader tee = [&](uint8_t* out, size_t size) {
            const size_t n = inner(out, size);
            const size_t drop = std::min(skip, n);
            skip -= drop;
            rates.Feed(out + drop, n - drop);
            return n;
        };
        const InfoReport report = InspectStream(tee, key);
        rates.Finish();
        std::string info = FormatInfo(report, name == nullptr ? "" : name, true);
        while (!info.empty() && info.back() == '\n') info.pop_back();
        return Result("{\"ok\":true,\"info\":" + info + ",\"rates\":" + rates.Points() + "}");
    });
    Forget(key);
    return result;
}

// The name of the output of the file `name`, by the program's rule
// (host/naming.h), as the file's download is offered. Where the program
// would ask for a name (-o), this is the rule's plain case: encode adds
// .zeph, decode adds .mp3.
EMSCRIPTEN_KEEPALIVE const char* zw_output_name(const char* name, int decode)
{
    static std::string named;
    const std::string in = name == nullptr ? "" : name;
    named = decode != 0 ? DecodedName(in) : EncodedName(in);
    if (named.empty()) named = in + (decode != 0 ? ".mp3" : ".zeph");
    return named.c_str();
}

#if defined(ZEPH_WEB_TEST_SEAM)
namespace {
uint8_t g_testDigits[zeph::kContentKeyDigits];
bool TestDigits(uint8_t* out, size_t size)
{
    for (size_t i = 0; i < size; ++i) out[i] = g_testDigits[i % zeph::kContentKeyDigits];
    return true;
}
}  // namespace

// Test builds only: the next encodes draw the ContentKey that the Zeph
// header `header` carries under `kek`, so that the page's output can be
// compared with a file the program made. Returns 1, or 0 for a wrong key.
EMSCRIPTEN_KEEPALIVE int zw_test_reuse_content_key(const uint8_t* header, const char* kek)
{
    const zeph::CipherState kekState = KekState(kek);
    int32_t plain[zeph::kBlockValues];
    if (!DecipherKeyBlock(kekState, FileHeaderOf(header, kFileHeaderSize), plain)) return 0;
    std::memset(g_testDigits, 0, sizeof g_testDigits);
    for (int i = 0; i < 5; ++i) {
        g_testDigits[2 * i] = static_cast<uint8_t>(plain[11 + i] >> 4);
        g_testDigits[2 * i + 1] = static_cast<uint8_t>(plain[11 + i] & 0x0F);
    }
    zeph::SetRandomSourceForTesting(TestDigits);
    return 1;
}
#endif

}  // extern "C"
