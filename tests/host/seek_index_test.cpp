// SPDX-License-Identifier: BSD-2-Clause
// The seek index against the whole decode: a walk started at any restart
// point gives exactly the whole decode's bytes from there on, for every
// fixture and many hostile streams, with a point at every frame; the
// listing walk (no key) finds the same points as the deciphering one; the
// index stays within its memory bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "seek_index.h"
#include "streams.h"
#include "support/hostile_streams.h"
#include "support/keyed.h"

namespace zeph::host {
namespace {

using Bytes = std::vector<uint8_t>;
using test::HostileStream;

Bytes ReadFile(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The bytes out, and the failure's message at the end ("" for none).
struct Decoded {
    Bytes bytes;
    std::string failure;
    Decoded Tail(int64_t from) const
    {
        return {
            Bytes(bytes.begin() + std::min<int64_t>(from, static_cast<int64_t>(bytes.size())), bytes.end()),
            failure};
    }
    // The same bytes and failure; after a failure, how much was written
    // before it depends on how the stream was fed (as for decode itself):
    // one of the two a start of the other.
    bool operator==(const Decoded& o) const
    {
        if (failure != o.failure) return false;
        if (failure.empty()) return bytes == o.bytes;
        const size_t n = std::min(bytes.size(), o.bytes.size());
        return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), o.bytes.begin());
    }
};

// The whole decode of a body, as decode does it.
Decoded WholeDecode(const Bytes& body, const CipherState& key)
{
    CipherState content = key;
    size_t at = 0;
    Decoded d;
    Bytes& out = d.bytes;
    try {
        DecodeBody(
            content,
            [&](uint8_t* p, size_t size) {
                const size_t n = std::min(size, body.size() - at);
                std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at), n, p);
                at += n;
                return n;
            },
            [&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
    } catch (const StreamError& e) {
        d.failure = e.what();
    }
    return d;
}

// A walk from `start` over the rest of `body`, fed in pieces of random
// sizes; its bytes with their offsets checked.
Decoded WalkFrom(const Bytes& body, const CipherState* key, int64_t start, SeekIndex* index, size_t window,
                 uint32_t seed)
{
    Decoded d;
    Bytes& out = d.bytes;
    BodyWalk walk(
        key, start, index,
        [&](int64_t offset, const uint8_t* p, size_t n) {
            EXPECT_EQ(offset, start + static_cast<int64_t>(out.size()));
            out.insert(out.end(), p, p + n);
        },
        window);
    std::mt19937 rng(seed);
    try {
        for (size_t at = static_cast<size_t>(start); at < body.size();) {
            const size_t n = std::min(body.size() - at, size_t{1} + rng() % 5000);
            walk.Feed(body.data() + at, n);
            at += n;
        }
        walk.Finish();
    } catch (const StreamError& e) {
        d.failure = e.what();
    }
    return d;
}

std::vector<Bytes> Streams()
{
    std::vector<Bytes> all;
    for (const auto& e : std::filesystem::directory_iterator(ZEPH_TEST_FIXTURES))
        if (e.path().extension() == ".mp3") all.push_back(ReadFile(e.path()));
    for (uint32_t seed = 1; seed <= 40; ++seed) all.push_back(HostileStream(seed, 20000, seed % 2 == 0));
    return all;
}

TEST(SeekIndex, EveryRestartPointGivesTheWholeDecodesBytes)
{
    const CipherState key = test::KeyedBy("seek index key string");
    int checked = 0;
    for (const Bytes& body : Streams()) {
        const Decoded whole = WholeDecode(body, key);
        if (whole.failure.empty()) {
            ASSERT_EQ(whole.bytes.size(), body.size());
        }
        SeekIndex index(1);
        ASSERT_TRUE(WalkFrom(body, &key, 0, &index, 4096 + 3, 7) == whole);
        if (whole.failure.empty()) {
            EXPECT_EQ(index.WalkedTo(), static_cast<int64_t>(body.size()));
        }
        for (const int64_t p : index.PointList()) {
            const Decoded tail = WalkFrom(body, &key, p, nullptr, p % 2 == 0 ? kDefaultWindow : 100, 9);
            ASSERT_TRUE(tail == whole.Tail(p)) << "restart at " << p;
            ++checked;
        }
    }
    EXPECT_GT(checked, 1000);
}

TEST(SeekIndex, TheListingWalkFindsTheDecipheringWalksPoints)
{
    const CipherState key = test::KeyedBy("seek index key string");
    for (const Bytes& body : Streams()) {
        SeekIndex listed(1), deciphered(1);
        const Decoded stored = WalkFrom(body, nullptr, 0, &listed, 1000, 3);
        if (stored.failure.empty()) {
            EXPECT_EQ(stored.bytes, body);
        }  // no key: the bytes stay as stored
        WalkFrom(body, &key, 0, &deciphered, kDefaultWindow, 4);
        EXPECT_EQ(listed.PointList(), deciphered.PointList());
    }
}

TEST(SeekIndex, RestartForAndWalksOverWhatWasWalked)
{
    // A long stream, walked in part, then again from a point behind its end.
    const Bytes body = HostileStream(11, 3'000'000);
    const CipherState key = test::KeyedBy("another key");
    const Decoded whole = WholeDecode(body, key);
    ASSERT_EQ(whole.failure, "");
    SeekIndex index;
    {
        BodyWalk walk(&key, 0, &index, [](int64_t, const uint8_t*, size_t) {});
        walk.Feed(body.data(), body.size() / 2);
    }
    const int64_t half = index.WalkedTo();
    EXPECT_GT(half, 0);
    const size_t points = index.Points();
    EXPECT_GT(points, 3u);
    const int64_t target = static_cast<int64_t>(body.size()) * 3 / 4;
    const int64_t from = index.RestartFor(target);
    EXPECT_LE(from, half);
    EXPECT_EQ(index.RestartFor(-5), 0);
    EXPECT_EQ(index.RestartFor(0), 0);
    EXPECT_TRUE(WalkFrom(body, &key, from, &index, kDefaultWindow, 5) == whole.Tail(from));
    EXPECT_GT(index.Points(), points);
    const std::vector<int64_t>& p = index.PointList();
    for (size_t i = 1; i < p.size(); ++i) EXPECT_GE(p[i] - p[i - 1], kSeekSpacing);
    // At most 1 MB of index per GB of stream, 2 points per spacing's worth.
    EXPECT_LE(index.Points(), body.size() / kSeekSpacing + 1);
    EXPECT_LE(static_cast<double>(index.Points() * sizeof(int64_t)) / static_cast<double>(body.size()),
              1.0 / 1000);
}

}  // namespace
}  // namespace zeph::host
