// SPDX-License-Identifier: BSD-2-Clause
// The host library on streams in memory: the FileHeader and its KeyBlock,
// the error codes front ends decide on, and several streams alive at once
// in one process, on different keys, interleaved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file_header.h"
#include "mpg123_frames.h"
#include "streams.h"
#include "support/hostile_streams.h"
#include "support/reference_host.h"
#include "threads.h"

namespace zeph::host {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Fixture(const std::string& name)
{
    std::ifstream f(std::string(ZEPH_TEST_FIXTURES) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

Reader ReaderOf(const Bytes& b)
{
    auto at = std::make_shared<size_t>(0);
    return [&b, at](uint8_t* out, size_t size) {
        const size_t n = std::min(size, b.size() - *at);
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(*at), n, out);
        *at += n;
        return n;
    };
}

Writer WriterTo(Bytes& b)
{
    return [&b](const uint8_t* p, size_t n) { b.insert(b.end(), p, p + n); };
}

KeyArg Kek(const std::string& hex)
{
    KeyArg k;
    k.kind = KeyArg::Kind::Kek;
    k.hex = hex;
    return k;
}

KeyArg Wrapped(const std::string& kek)
{
    Block b;
    WrapKek(kek, b);
    KeyArg k;
    k.kind = KeyArg::Kind::Wrapped;
    k.hex = ToHex(b.data(), b.size());
    return k;
}

Bytes Encode(const Bytes& in, const KeyArg& key)
{
    EncodeOptions o;
    o.key = key;
    Bytes out;
    EncodeStream(ReaderOf(in), WriterTo(out), o);
    return out;
}

// The code a stream call fails with, or "none".
template <class F>
std::string CodeOf(F&& f)
{
    try {
        f();
    } catch (const Error& e) {
        return ErrorName(e.code());
    }
    return "none";
}

TEST(FileHeader, LayoutKeyFitAndCodes)
{
    const Bytes sample = Fixture("sample.mp3");
    const Bytes v2 = Encode(sample, Kek("5EC0DE7A11"));
    const FileHeader h = FileHeaderOf(v2.data(), v2.size());
    EXPECT_TRUE(h.Valid());
    EXPECT_EQ(h.HostTag(), "ZORA");
    EXPECT_EQ(h.Version(), 2);
    EXPECT_EQ(h.Byte8(), 0);
    CipherState content{};
    EXPECT_EQ(OpenKeyBlock(h, Kek("5EC0DE7A11"), content), KeyFit::Opens);
    EXPECT_EQ(OpenKeyBlock(h, Kek("5EC0DE7A12"), content), KeyFit::Wrong);
    EXPECT_EQ(OpenKeyBlock(h, Wrapped("5EC0DE7A11"), content), KeyFit::OtherKind);
    const Bytes v3 = Encode(sample, Wrapped("5EC0DE7A11"));
    const FileHeader h3 = FileHeaderOf(v3.data(), v3.size());
    EXPECT_EQ(h3.HostTag(), "VERI");
    EXPECT_EQ(OpenKeyBlock(h3, Wrapped("5EC0DE7A11"), content), KeyFit::Opens);
    EXPECT_EQ(OpenKeyBlock(h3, Kek("5EC0DE7A11"), content), KeyFit::OtherKind);

    Bytes version7 = v2;
    version7[kVersionOffset] = 7;
    struct Case {
        const char* name;
        Bytes file;
        KeyArg key;
        std::string code;
    } cases[] = {
        {"opens", v2, Kek("5EC0DE7A11"), "none"},
        {"wrong key", v2, Kek("0000000000"), "wrongKey"},
        {"other kind", v2, Wrapped("5EC0DE7A11"), "wrongKeyKind"},
        {"empty", {}, Kek("5EC0DE7A11"), "empty"},
        {"not Zeph", sample, Kek("5EC0DE7A11"), "notZeph"},
        {"short header", Bytes(v2.begin(), v2.begin() + 20), Kek("5EC0DE7A11"), "shortHeader"},
        {"version 7", version7, Kek("5EC0DE7A11"), "unknownVersion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_EQ(CodeOf([&] { DecodeStream(ReaderOf(c.file), WriterTo(out), c.key); }), c.code);
    }
    EXPECT_EQ(CodeOf([&] { Encode(Bytes(1000, 'x'), Kek("5EC0DE7A11")); }), "noFrames");
    EXPECT_EQ(CodeOf([&] { Encode(Fixture("mpeg1-l2.mp3"), Kek("5EC0DE7A11")); }), "unsupported");
    EXPECT_EQ(CodeOf([&] { Encode(Fixture("refused/wave.wav"), Kek("5EC0DE7A11")); }), "noFrames");
    EXPECT_EQ(CodeOf([&] { Encode(Fixture("refused/layer2-one-layer3-frame.mp3"), Kek("5EC0DE7A11")); }),
              "unsupported");
    EXPECT_EQ(CodeOf([&] { Encode(Fixture("refused/layer3-then-layer2.mp3"), Kek("5EC0DE7A11")); }),
              "partial");
    EXPECT_EQ(CodeOf([&] { Encode({}, Kek("5EC0DE7A11")); }), "empty");
}

// What a player finds in free format at 400 kbit/s: lame's Info frame
// first, not audio, then the frames libmpg123 decodes.
TEST(Census, FreeFormatInfoFrameIsNotAudio)
{
    const std::string path = std::string(ZEPH_TEST_FIXTURES) + "/refused/free-format-400k.mp3";
    const Bytes b = Fixture("refused/free-format-400k.mp3");
    CensusWalker walker;
    walker.Feed(b.data(), b.size());
    walker.Finish();
    const Census& c = walker.census();
    const oracle::Playback play = oracle::Play(path);
    EXPECT_EQ(c.infoFrame, "Info");
    EXPECT_EQ(c.audioFrames, play.frames);
    EXPECT_EQ(c.freeFormat, play.frames);
    EXPECT_NEAR(c.PlayerSeconds(), play.seconds, 0.0006);
    EXPECT_EQ(CoverageOf(c, 0).refusal, "free-format bit rate: not supported");
}

// The census counts the same however its bytes arrive: all at once, in
// small pieces that it gathers, or in blocks it walks where they stand
// with what it kept from the block before.
TEST(Census, SameWhateverTheBlocksItIsFed)
{
    const auto summary = [](const Bytes& b, uint32_t seed) {
        CensusWalker walker;
        std::mt19937 rng(seed);
        for (size_t at = 0; at < b.size();) {
            const size_t n = seed == 0 ? b.size() : std::min(b.size() - at, size_t{1} + rng() % 40000);
            walker.Feed(b.data() + at, n);
            at += n;
        }
        walker.Finish();
        const Census& c = walker.census();
        std::string s;
        for (const auto& v : c.frames)
            for (const int64_t n : v) s += std::to_string(n) + ",";
        for (const double x : {c.seconds, c.sumBitRate, c.infoSeconds}) s += std::to_string(x) + ",";
        for (const int64_t n :
             {c.freeFormat, c.audioFrames, int64_t{c.minBitRate}, int64_t{c.maxBitRate}, c.infoFrameCount,
              c.beforeTag, c.encipherable, c.trailingTagBytes, c.endsInsideFrame, c.beforeJunk,
              int64_t{c.infoFrameEncipherable}, c.tagBytes, c.frameBytes, c.runBytes, c.totalBytes})
            s += std::to_string(n) + ",";
        return s + c.infoFrame + "," + c.container;
    };
    std::vector<Bytes> streams;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ZEPH_TEST_FIXTURES))
        if (entry.is_regular_file() && entry.file_size() < (size_t{4} << 20))
            streams.push_back(test::ReadFile(entry.path().string()));
    for (uint32_t seed = 1; seed <= 12; ++seed) streams.push_back(test::HostileStream(seed, 60000));
    ASSERT_GE(streams.size(), 20u);
    for (size_t i = 0; i < streams.size(); ++i) {
        const std::string whole = summary(streams[i], 0);
        for (uint32_t seed = 1; seed <= 3; ++seed)
            EXPECT_EQ(summary(streams[i], seed), whole) << "stream " << i << " seed " << seed;
    }
}

// Decode and info with a key split the walk over two threads where two
// processors are counted: the stage takes each block read along with what
// the walk hands over of it, and copies only what comes from the walk's
// own storage. Whatever the reads return, both give what one thread gives:
// the same bytes written, before a failure too, and the same report.
TEST(TwoThreads, DecodeAndInfoAsOnOneThread)
{
    const KeyArg key = Kek("0123456789");
    const Bytes header = [&] {
        Bytes z = Encode(Fixture("sample.mp3"), key);
        z.resize(kFileHeaderSize);
        return z;
    }();
    std::vector<Bytes> bodies;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ZEPH_TEST_FIXTURES))
        if (entry.is_regular_file() && entry.file_size() < (size_t{4} << 20))
            bodies.push_back(test::ReadFile(entry.path().string()));
    for (uint32_t seed = 1; seed <= 12; ++seed) bodies.push_back(test::HostileStream(seed, 60000, seed > 8));
    bodies.push_back(test::HostileStream(13, 3'000'000));
    // A leading tag longer than a window: the walk passes it on through its
    // storage in the middle of the first block.
    {
        std::mt19937 rng(15);
        Bytes b;
        test::AppendTag(b, 300'000, rng);
        const Bytes frames = test::HostileStream(15, 1'500'000);
        b.insert(b.end(), frames.begin(), frames.end());
        bodies.push_back(b);
    }
    // Streams that fail at their end, on a leading tag that runs past it:
    // shorter than a window, before anything is written; longer, after the
    // tag's bytes so far were.
    for (const uint32_t size : {20'000u, 2'000'000u}) {
        std::mt19937 rng(size);
        Bytes b;
        test::AppendTag(b, size, rng);
        b.resize(b.size() / 2);
        bodies.push_back(b);
    }
    struct Ran {
        Bytes out;
        std::string decoded, inspected, report;  // the codes of the two calls, info's report
    };
    // Reads of random sizes for a seed, else of as many bytes as asked.
    // A read past `failAt` fails, as a disk may.
    const auto run = [&](const Bytes& file, unsigned processors, uint32_t seed, size_t failAt) {
        static unsigned count;
        count = processors;
        SetProcessorCount([] { return count; });
        std::mt19937 rng(seed);
        size_t at = 0;
        const Reader in = [&](uint8_t* p, size_t size) {
            const size_t most = seed == 0 ? size : size_t{1} + rng() % (seed % 2 == 0 ? 300'000 : 5'000);
            if (at >= failAt) throw StreamError("read failed", ErrorCode::Io);
            const size_t n = std::min({size, most, file.size() - at});
            std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), n, p);
            at += n;
            return n;
        };
        Ran r;
        r.decoded = CodeOf([&] { DecodeStream(in, WriterTo(r.out), key); });
        at = 0;
        r.inspected = CodeOf([&] { r.report = FormatInfo(InspectStream(in, key), "f", true); });
        SetProcessorCount(nullptr);
        return r;
    };
    int failures = 0;
    for (size_t i = 0; i < bodies.size(); ++i) {
        Bytes file = header;
        file.insert(file.end(), bodies[i].begin(), bodies[i].end());
        for (const size_t failAt : {SIZE_MAX, file.size() / 2}) {
            failures += run(file, 1, 0, failAt).decoded == "none" ? 0 : 1;
            for (uint32_t seed = 0; seed <= 3; ++seed) {
                // After a failure, what was written depends on the reads.
                const auto one = run(file, 1, seed, failAt);
                const auto two = run(file, 2, seed, failAt);
                SCOPED_TRACE("stream " + std::to_string(i) + " seed " + std::to_string(seed) +
                             " failing at " + std::to_string(failAt));
                EXPECT_EQ(two.out, one.out);
                EXPECT_EQ(two.decoded, one.decoded);
                EXPECT_EQ(two.inspected, one.inspected);
                EXPECT_EQ(two.report, one.report);
            }
        }
    }
    EXPECT_EQ(failures, 2 + static_cast<int>(bodies.size()));
}

// Encoders on different keys, alive at once on threads of one process, and
// their chunk calls interleaved: every file decodes back exactly under its
// own key. The library's state is process-wide; the host's lock keeps each
// stream's dependent calls together.
TEST(SeveralStreams, InterleavedEncodersEachKeepTheirOwnKey)
{
    const std::vector<Bytes> inputs = {Fixture("sample.mp3"), Fixture("mpeg1-l3-vbr.mp3"),
                                       Fixture("mpeg2-l3-24k.mp3"), Fixture("mpeg25-l3-8k.mp3")};
    constexpr int kThreads = 8, kRounds = 6;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                char hex[11];
                std::snprintf(hex, sizeof hex, "%010X", 0x1000 * (t + 1) + r);
                const KeyArg key = t % 2 == 0 ? Kek(hex) : Wrapped(hex);
                const Bytes& in = inputs[static_cast<size_t>(t + r) % inputs.size()];
                EncodeOptions o;
                o.key = key;
                o.window = 4096;  // many chunk calls, to interleave
                Bytes zeph, back;
                try {
                    EncodeStream(ReaderOf(in), WriterTo(zeph), o);
                    DecodeStream(ReaderOf(zeph), WriterTo(back), key, 4096);
                } catch (const std::exception&) {
                    back.clear();
                }
                if (back != in) ++wrong[static_cast<size_t>(t)];
            }
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

// The piece-at-a-time objects give what the whole-stream calls give, fed in
// any sizes, and refuse what they refuse; several encoders alive in one
// thread, fed in turn, each keep their own key.
TEST(PieceAtATime, StreamEncoderAndDecoderAreTheWholeStreamCalls)
{
    const std::vector<std::string> names = {"sample.mp3", "mpeg1-l3-id3v2.mp3", "mpeg25-l3-8k.mp3",
                                            "truncated-mid-frame.mp3"};
    for (const std::string& name : names) {
        const Bytes in = Fixture(name);
        const KeyArg key = Kek("0123456789");
        for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, in.size()}) {
            EncodeOptions o;
            o.key = key;
            Bytes zeph;
            StreamEncoder enc(WriterTo(zeph), o);
            for (size_t at = 0; at < in.size(); at += piece)
                enc.Feed(in.data() + at, std::min(piece, in.size() - at));
            enc.Finish();
            Bytes whole;
            DecodeStream(ReaderOf(zeph), WriterTo(whole), key);
            EXPECT_EQ(whole, in) << name << " in pieces of " << piece;
            Bytes back;
            StreamDecoder dec(WriterTo(back), key);
            for (size_t at = 0; at < zeph.size(); at += piece)
                dec.Feed(zeph.data() + at, std::min(piece, zeph.size() - at));
            int64_t cut = 0;
            dec.Finish(cut);
            EXPECT_EQ(back, in) << name << " in pieces of " << piece;
            EXPECT_EQ(cut >= 0, name == "truncated-mid-frame.mp3") << name;
        }
    }
    const auto decodeCode = [](const Bytes& b, const KeyArg& key) {
        return CodeOf([&] {
            StreamDecoder dec([](const uint8_t*, size_t) {}, key);
            dec.Feed(b.data(), b.size());
            int64_t cut = 0;
            dec.Finish(cut);
        });
    };
    const Bytes zeph = Encode(Fixture("sample.mp3"), Kek("0123456789"));
    EXPECT_EQ(decodeCode({}, Kek("0123456789")), "empty");
    EXPECT_EQ(decodeCode(Bytes(zeph.begin(), zeph.begin() + 20), Kek("0123456789")), "shortHeader");
    EXPECT_EQ(decodeCode(Fixture("sample.mp3"), Kek("0123456789")), "notZeph");
    EXPECT_EQ(decodeCode(zeph, Kek("9876543210")), "wrongKey");
    EXPECT_EQ(CodeOf([] {
                  EncodeOptions o;
                  o.key = Kek("0123456789");
                  StreamEncoder enc([](const uint8_t*, size_t) {}, o);
                  enc.Finish();
              }),
              "empty");

    const Bytes in = Fixture("mpeg1-l3-vbr.mp3");
    std::vector<Bytes> outs(4);
    std::vector<std::unique_ptr<StreamEncoder>> encoders;
    for (size_t i = 0; i < outs.size(); ++i) {
        EncodeOptions o;
        o.key = Kek("000000000" + std::to_string(i));
        o.window = 4096;
        encoders.push_back(std::make_unique<StreamEncoder>(WriterTo(outs[i]), o));
    }
    for (size_t at = 0; at < in.size(); at += 333)
        for (auto& e : encoders) e->Feed(in.data() + at, std::min<size_t>(333, in.size() - at));
    for (auto& e : encoders) e->Finish();
    for (size_t i = 0; i < outs.size(); ++i) {
        Bytes back;
        DecodeStream(ReaderOf(outs[i]), WriterTo(back), Kek("000000000" + std::to_string(i)));
        EXPECT_EQ(back, in) << "encoder " << i;
    }
}

}  // namespace
}  // namespace zeph::host
