// SPDX-License-Identifier: BSD-2-Clause
// The host's StreamWalker against the whole-stream host: for every fixture
// and many hostile streams, every window size and every way of feeding the
// bytes, encipherment and decipherment come out byte-identical. The walker
// walks bytes (the library's byte road); the whole-stream host hands the
// exported function int32 values, so the two roads are compared as well.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "entry/chunk.h"
#include "header/header.h"
#include "keys.h"
#include "mpeg/encipher.h"
#include "stream_walker.h"
#include "streams.h"
#include "support/hostile_streams.h"
#include "support/keyed.h"
#include "support/reference_host.h"
#include "zeph/zeph.h"

namespace zeph::host {
namespace {

using test::KeyedBy;

using Bytes = std::vector<uint8_t>;

// The library's chunk call in mode 99 on either road: the exported function
// on int32 values, its byte form on bytes.
struct KeyedChunk {
    uint8_t* hostKeys;
    int32_t operator()(int32_t* v, int32_t n) const { return EncodeToZeph(99, nullptr, n, v, hostKeys); }
    int32_t operator()(uint8_t* v, int32_t n) const { return EncodeChunk(99, n, v, hostKeys); }
};

const size_t kWindows[] = {1, 7, 100, 4096 + 3, kDefaultWindow, size_t{1} << 20};

template <class Call>
Bytes ViaReference(const Bytes& in, const Call& call)
{
    std::vector<int32_t> v(in.begin(), in.end());
    test::RunWholeStreamHost(v, call);
    return Bytes(v.begin(), v.end());
}

// Fed in pieces of random sizes (1 to 3 windows), so that the feeding never
// lines up with the cuts; each piece copied in, or walked where it stands
// in a scratch buffer with room of a random size in front (too little at
// times), which the next piece then overwrites; in Feed's windows, or in
// whole pieces.
// With `visit`, the frames the plan settles go to it instead of the call.
template <class Call>
Bytes ViaWalker(const Bytes& in, const Call& call, size_t window, uint32_t seed, size_t cap = kWindowCap,
                const StreamWalker::FrameCall& visit = {})
{
    Bytes out, scratch;
    StreamWalker w(
        call, [&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }, window, cap);
    if (visit) w.VisitSettledFrames(visit);
    // Every third walk makes a window of each piece it walks in place.
    if (seed % 3 == 0) w.WalkWholeBlocks();
    std::mt19937 rng(seed);
    for (size_t at = 0; at < in.size();) {
        const size_t n = std::min(in.size() - at, 1 + rng() % (3 * window));
        if (rng() % 2 == 0) {
            w.Feed(in.data() + at, n);
        } else {
            const size_t room = rng() % (2 * window + 16);
            scratch.assign(room, 0xFF);
            scratch.insert(scratch.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                           in.begin() + static_cast<std::ptrdiff_t>(at + n));
            w.FeedInPlace(scratch.data() + room, n, room);
        }
        at += n;
    }
    w.Finish();
    return out;
}

size_t FirstDifference(const Bytes& a, const Bytes& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

// Whether the whole-stream host meets a tag that runs past the end of the
// stream: the walker must then fail instead.
bool TagPastTheEnd(const Bytes& stream)
{
    bool past = false;
    const CipherState state = KeyedBy("0");
    ViaReference(stream, [&](int32_t* v, int32_t n) {
        const int32_t r = EncipherFrames(state, v, n);
        if (r <= -10 && -int64_t{r} > n) past = true;
        return r;
    });
    return past;
}

// Returns false when the stream is one the walker must refuse (and does).
bool ExpectSameAsReference(const Bytes& stream)
{
    uint8_t hostKeys[32] = "C0DEC0FFEE";
    const KeyedChunk encode{hostKeys};
    const CipherState state = KeyedBy("C0DEC0FFEE");
    const auto decode = [&](auto* v, int32_t n) { return DecipherFrames(state, v, n); };

    if (TagPastTheEnd(stream)) {
        for (const size_t window : kWindows)
            EXPECT_THROW(ViaWalker(stream, encode, window, 1), StreamError) << "window " << window;
        return false;
    }
    const Bytes enciphered = ViaReference(stream, encode);
    const Bytes deciphered = ViaReference(enciphered, decode);
    for (const size_t window : kWindows) {
        SCOPED_TRACE("window " + std::to_string(window));
        const Bytes e = ViaWalker(stream, encode, window, static_cast<uint32_t>(window));
        EXPECT_EQ(e.size(), stream.size());
        EXPECT_TRUE(e == enciphered) << "first difference at " << FirstDifference(e, enciphered);
        const Bytes d = ViaWalker(enciphered, decode, window, static_cast<uint32_t>(window) + 1);
        EXPECT_TRUE(d == deciphered) << "first difference at " << FirstDifference(d, deciphered);
        // One scan serving the plan and the work: the settled frames
        // deciphered straight from the plan.
        const Bytes once =
            ViaWalker(enciphered, decode, window, static_cast<uint32_t>(window) + 2, kWindowCap,
                      [&](uint8_t* v, const Frame& f) { DecipherVisitor{state}.OnFrame(v, f); });
        EXPECT_TRUE(once == deciphered)
            << "settled frames: first difference at " << FirstDifference(once, deciphered);
    }
    return true;
}

TEST(StreamWalker, FixturesMatchTheWholeStreamHost)
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ZEPH_TEST_FIXTURES)) {
        if (entry.path().extension() != ".mp3") continue;
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_TRUE(ExpectSameAsReference(test::ReadFile(entry.path().string())));
        ++count;
    }
    EXPECT_GE(count, 10u);
}

TEST(StreamWalker, HostileStreamsMatchTheWholeStreamHost)
{
    int compared = 0;
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        compared += ExpectSameAsReference(test::HostileStream(seed, 20000 + seed * 500));
    }
    EXPECT_GE(compared, 20);
}

// Every window size over short streams dense in decisions: the window's end
// falls on every position, right behind every false sync's look-ahead.
TEST(StreamWalker, EveryWindowEndMatchesTheWholeStreamHost)
{
    uint8_t hostKeys[32] = "C0DEC0FFEE";
    const KeyedChunk encode{hostKeys};
    const CipherState state = KeyedBy("C0DEC0FFEE");
    int compared = 0;
    for (uint32_t seed = 100; seed < 116; ++seed) {
        const Bytes stream = test::HostileStream(seed, 1500, true);
        if (TagPastTheEnd(stream)) continue;
        ++compared;
        const Bytes want = ViaReference(stream, encode);
        for (size_t window = 1; window <= 700; ++window) {
            const Bytes got = ViaWalker(stream, encode, window, static_cast<uint32_t>(window));
            ASSERT_TRUE(got == want) << "seed " << seed << " window " << window << ": first difference at "
                                     << FirstDifference(got, want);
            const Bytes once = ViaWalker(
                stream, [&](uint8_t* v, int32_t n) { return EncipherFrames(state, v, n); }, window,
                static_cast<uint32_t>(window), kWindowCap,
                [&](uint8_t* v, const Frame& f) { EncipherVisitor{state}.OnFrame(v, f); });
            ASSERT_TRUE(once == want) << "settled frames, seed " << seed << " window " << window
                                      << ": first difference at " << FirstDifference(once, want);
        }
    }
    EXPECT_GE(compared, 12);
}

TEST(StreamWalker, EdgeStreamsMatchTheWholeStreamHost)
{
    std::mt19937 rng(5);
    Bytes tagOnly, tagAcrossWindows, frames;
    test::AppendTag(tagOnly, 0, rng);
    test::AppendTag(tagAcrossWindows, 5000, rng);
    test::AppendFrame(tagAcrossWindows, 0xFB, 0x90, 417, rng);
    test::AppendFrame(tagAcrossWindows, 0xFB, 0x90, 417, rng);
    for (int i = 0; i < 40; ++i) test::AppendFrame(frames, 0xF3, 0x14, 24, rng);
    const std::vector<Bytes> cases = {
        {0xFF},
        {0xFF, 0xFB},
        {0x49, 0x44, 0x33},
        Bytes(5000, 0xFF),
        Bytes(5000, 0x49),
        tagOnly,
        tagAcrossWindows,
        frames,
        Bytes(frames.begin(), frames.end() - 1),
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        ExpectSameAsReference(cases[i]);
    }
}

TEST(StreamWalker, TagPastTheEndIsAnError)
{
    std::mt19937 rng(9);
    Bytes tag;
    test::AppendTag(tag, 300, rng);
    tag.resize(120);
    uint8_t hostKeys[32] = "C0DEC0FFEE";
    const KeyedChunk encode{hostKeys};
    for (const size_t window : {size_t{7}, size_t{100}, size_t{4096}}) {
        try {
            ViaWalker(tag, encode, window, 1);
            ADD_FAILURE() << "no error with window " << window;
        } catch (const StreamError& e) {
            EXPECT_STREQ(e.what(), "ID3v2 tag size 310 runs past the end of the file");
        }
    }
    // Shorter than a window, such a stream fails before anything reaches the
    // sink however it is fed: a decode to standard output writes nothing.
    Bytes longTag;
    test::AppendTag(longTag, 9000, rng);
    longTag.resize(5000);
    for (const bool inPlace : {false, true}) {
        size_t emitted = 0;
        StreamWalker w(encode, [&](const uint8_t*, size_t n) { emitted += n; });
        Bytes room(kDefaultWindow);
        room.insert(room.end(), longTag.begin(), longTag.end());
        if (inPlace)
            w.FeedInPlace(room.data() + kDefaultWindow, longTag.size(), kDefaultWindow);
        else
            w.Feed(longTag.data(), longTag.size());
        EXPECT_THROW(w.Finish(), StreamError);
        EXPECT_EQ(emitted, 0u) << (inPlace ? "in place" : "copied");
    }
}
// The inputs that once made the window grow without bound or the walk
// quadratic: runs of a sync that is never confirmed (each false sync looks
// ahead past the next), false syncs announcing the longest frame, and
// nothing but back-to-back tags. Besides matching the whole-stream host,
// the window stays bounded and the work linear.
TEST(StreamWalker, CraftedStreamsStayBoundedAndLinear)
{
    const Bytes audio = test::ReadFile(std::string(ZEPH_TEST_FIXTURES) + "/mpeg1-l3-cbr128.mp3");
    Bytes syncRuns;
    for (int run = 0; run < 3; ++run) {
        for (int i = 0; i < 400000; ++i) syncRuns.insert(syncRuns.end(), {0xFF, 0xFB, 0x92});
        syncRuns.insert(syncRuns.end(), audio.begin(), audio.begin() + 5000);
    }
    syncRuns.insert(syncRuns.end(), audio.begin(), audio.end());
    Bytes longFalseSyncs;
    for (int i = 0; i < 30000; ++i) longFalseSyncs.insert(longFalseSyncs.end(), {0xFF, 0xFA, 0xEA});
    longFalseSyncs.insert(longFalseSyncs.end(), audio.begin(), audio.end());
    Bytes tags, tagsThenAudio;
    std::mt19937 rng(3);
    for (int i = 0; i < 100000; ++i) test::AppendTag(tags, 0, rng);
    tagsThenAudio = tags;
    tagsThenAudio.insert(tagsThenAudio.end(), audio.begin(), audio.end());

    uint8_t hostKeys[32] = "C0DEC0FFEE";
    const KeyedChunk encode{hostKeys};
    const struct {
        const char* name;
        const Bytes& stream;
    } cases[] = {{"sync runs", syncRuns},
                 {"long false syncs", longFalseSyncs},
                 {"tags", tags},
                 {"tags then audio", tagsThenAudio}};
    for (const auto& c : cases) {
        const Bytes want = ViaReference(c.stream, encode);
        for (const size_t window :
             {size_t{100}, size_t{4096 + 3}, size_t{65536}, kDefaultWindow, size_t{1} << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(window));
            Bytes got;
            StreamWalker w(
                encode, [&](const uint8_t* p, size_t n) { got.insert(got.end(), p, p + n); }, window,
                4 * kSettlingWindow);
            std::mt19937 feed(static_cast<uint32_t>(window));
            for (size_t at = 0; at < c.stream.size();) {
                const size_t n = std::min(c.stream.size() - at, 1 + feed() % (3 * window));
                w.Feed(c.stream.data() + at, n);
                at += n;
            }
            w.Finish();
            EXPECT_TRUE(got == want) << "first difference at " << FirstDifference(got, want);
            EXPECT_LE(w.PeakWindow(), std::max(window, 2 * kSettlingWindow));
            EXPECT_LE(w.ValuesTouched(), 8 * static_cast<int64_t>(c.stream.size()));
        }
    }
}

uint32_t g_randomSeed = 0;
bool SeededRandom(uint8_t* out, size_t size)
{
    std::mt19937 rng(g_randomSeed);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(rng());
    return true;
}

struct RestoreRandom {
    ~RestoreRandom() { SetRandomSourceForTesting(nullptr); }
};

TEST(EncodeStream, RefusesOutputThatWouldNotDecodeBack)
{
    const Bytes stream = test::InexactStream(4, 3);
    // Find a ContentKey under which deciphering does not give the stream back.
    int64_t firstDifference = -1;
    for (g_randomSeed = 1; g_randomSeed < 20000 && firstDifference < 0; ++g_randomSeed) {
        uint8_t bytes[kContentKeyDigits];
        SeededRandom(bytes, sizeof bytes);
        uint8_t ks[kKeyStringSize] = {};
        for (int i = 0; i < kKeyDigits; ++i) PutHexDigit(ks, bytes[i] & 0x0F, i);
        CipherState state{};
        SetKey(ks, state);
        const Bytes e =
            ViaReference(stream, [&](int32_t* v, int32_t n) { return EncipherFrames(state, v, n); });
        const Bytes d = ViaReference(e, [&](int32_t* v, int32_t n) { return DecipherFrames(state, v, n); });
        if (d != stream) firstDifference = static_cast<int64_t>(FirstDifference(d, stream));
    }
    ASSERT_GE(firstDifference, 0);
    --g_randomSeed;
    SetRandomSourceForTesting(SeededRandom);
    RestoreRandom restore;

    const auto encodeWith = [&](bool allowInexact, Bytes& out) {
        size_t at = 0;
        EncodeOptions options;
        options.key = KeyArg{KeyArg::Kind::Kek, "0123456789"};
        options.allowInexact = allowInexact;
        options.allowPartial = true;  // a few frames in other bytes
        options.window = 64;
        return EncodeStream(
            [&](uint8_t* p, size_t size) {
                const size_t n = std::min(size, stream.size() - at);
                std::memcpy(p, stream.data() + at, n);
                at += n;
                return n;
            },
            [&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }, options);
    };
    Bytes out;
    try {
        encodeWith(false, out);
        ADD_FAILURE() << "no error";
    } catch (const StreamError& e) {
        EXPECT_NE(std::string(e.what()).find("from byte " + std::to_string(firstDifference) + " on"),
                  std::string::npos)
            << e.what();
    }
    out.clear();
    const EncodeStats stats = encodeWith(true, out);
    EXPECT_EQ(stats.firstInexact, firstDifference);
    EXPECT_GT(stats.inexactBytes, 0);
    EXPECT_EQ(out.size(), kHeaderValues + stream.size());
}

}  // namespace
}  // namespace zeph::host
namespace zeph::host {
namespace {

// Walked where they stand, the pieces make the very windows Feed makes: the
// sink sees the same views, piece for piece, so that an output written as
// it goes holds the same bytes when a late failure stops it.
TEST(StreamWalker, InPlaceMakesTheWindowsFeedMakes)
{
    uint8_t hostKeys[32] = "C0DEC0FFEE";
    const KeyedChunk encode{hostKeys};
    std::vector<Bytes> streams;
    for (uint32_t seed = 100; seed < 108; ++seed) streams.push_back(test::HostileStream(seed, 3000, true));
    streams.push_back(test::ReadFile(std::string(ZEPH_TEST_FIXTURES) + "/mpeg1-l3-id3v2.mp3"));
    for (size_t i = 0; i < streams.size(); ++i)
        for (const size_t window : {size_t{2}, size_t{7}, size_t{100}, size_t{4096}}) {
            std::vector<Bytes> views[2];
            for (int inPlace = 0; inPlace < 2; ++inPlace) {
                StreamWalker w(
                    encode, [&](const uint8_t* p, size_t n) { views[inPlace].emplace_back(p, p + n); },
                    window);
                constexpr size_t kRoom = size_t{1} << 16;
                Bytes scratch;
                std::mt19937 rng(static_cast<uint32_t>(window));
                try {
                    for (size_t at = 0; at < streams[i].size();) {
                        const size_t n = std::min(streams[i].size() - at, 1 + rng() % (3 * window));
                        const uint8_t* piece = streams[i].data() + at;
                        if (inPlace == 0) {
                            w.Feed(piece, n);
                        } else {
                            scratch.assign(kRoom, 0);
                            scratch.insert(scratch.end(), piece, piece + n);
                            w.FeedInPlace(scratch.data() + kRoom, n, kRoom);
                        }
                        at += n;
                    }
                    w.Finish();
                } catch (const StreamError&) {
                    views[inPlace].emplace_back();  // the failure, where it came
                }
            }
            EXPECT_TRUE(views[0] == views[1]) << "stream " << i << " window " << window;
        }
}

}  // namespace
}  // namespace zeph::host
