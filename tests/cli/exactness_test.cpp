// SPDX-License-Identifier: BSD-2-Clause
// encode's exactness check through the built program: whether a false sync
// fools the decoder depends on the ContentKey, so where the input can be
// read again and the output is not visible yet, encode draws another key
// before it refuses; where it cannot, it refuses and says a retry may work.
// ZEPH_RANDOM_SEED (test builds) makes the keys repeatable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "header/header.h"
#include "mpeg/encipher.h"
#include "support/hostile_streams.h"
#include "support/reference_host.h"
#include "support/run_program.h"
#include "support/scratch.h"
#include "support/test_keys.h"

namespace zeph::test {
namespace {

// Whether the stream deciphers back to itself under the ContentKey drawn
// from the next 16 bytes of `rng`, as the program's seeded source draws it.
bool ExactUnderNextKey(const Bytes& stream, std::mt19937& rng)
{
    uint8_t ks[kKeyStringSize] = {};
    for (int i = 0; i < kContentKeyDigits; ++i) PutHexDigit(ks, static_cast<uint8_t>(rng()) & 0x0F, i);
    CipherState state{};
    SetKey(ks, state);
    std::vector<int32_t> v(stream.begin(), stream.end());
    RunWholeStreamHost(v, [&](int32_t* p, int32_t n) { return EncipherFrames(state, p, n); });
    RunWholeStreamHost(v, [&](int32_t* p, int32_t n) { return DecipherFrames(state, p, n); });
    return Bytes(v.begin(), v.end()) == stream;
}

// A seed whose first ContentKey fools the decoder on `stream` and whose
// second does not.
uint32_t SeedFailingOnce(const Bytes& stream)
{
    for (uint32_t seed = 1; seed < 100000; ++seed) {
        std::mt19937 rng(seed);
        if (!ExactUnderNextKey(stream, rng) && ExactUnderNextKey(stream, rng)) return seed;
    }
    throw std::runtime_error("no seed found");
}

TEST(Exactness, AnotherContentKeyIsDrawnWhereTheInputCanBeReadAgain)
{
    TempDir d;
    const Bytes stream = InexactStream(4, 3);
    Write(d / "in.mp3", stream);
    const std::string seed = "ZEPH_RANDOM_SEED=" + std::to_string(SeedFailingOnce(stream));
    RunOptions seeded;
    seeded.env = {seed};

    // A regular file into a temporary one: the second key works.
    Ran r = RunProgram({"encode", d / "in.mp3", "-o", d / "out.zeph", "--kek", kKek, "--allow-partial", "-v"},
                       seeded);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("zeph: " + d / "in.mp3" + ": ContentKey 2 of 8 decodes back exactly\n"),
              std::string::npos)
        << r.err;
    r = RunProgram({"decode", d / "out.zeph", "-o", "-", "--kek", kKek});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == stream) << "decodes back exactly";
    EXPECT_EQ(Read(d / "out.zeph").size(), stream.size() + kHeaderValues)
        << "the first try left nothing behind";

    // Standard input cannot be read again, standard output not taken back:
    // the first key's refusal stands, and says so.
    const std::string retry =
        " under this run's ContentKey; nothing written (a retry may work: each run draws another key; "
        "--allow-inexact keeps such output)\n";
    RunOptions fromStdin = seeded;
    fromStdin.input.assign(stream.begin(), stream.end());
    r = RunProgram({"encode", "-", "-o", d / "stdin.zeph", "--kek", kKek, "--allow-partial"}, fromStdin);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("zeph: stdin: decoding would not give the input back from byte ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(retry), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(d / "stdin.zeph"));
    // Standard output already has the bytes: the message may not claim
    // that nothing was written.
    r = RunProgram({"encode", d / "in.mp3", "-c", "--kek", kKek, "--allow-partial"}, seeded);
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(r.out.empty());
    EXPECT_NE(
        r.err.find(" under this run's ContentKey; what was written to stdout is not a faithful encoding: "
                   "discard it (a retry may work: each run draws another key; "
                   "--allow-inexact keeps such output)\n"),
        std::string::npos)
        << r.err;
}

TEST(Exactness, RefusesWhenNoContentKeyWorks)
{
    // Dense enough that some false sync is fooled under nearly any
    // ContentKey; the seed is one under which all 8 keys drawn are.
    TempDir d;
    const Bytes stream = InexactStream(2000, 11);
    Write(d / "in.mp3", stream);
    uint32_t seed = 1;
    for (;; ++seed) {
        ASSERT_LT(seed, 100u) << "no seed whose 8 keys all fail";
        std::mt19937 rng(seed);
        int failed = 0;
        while (failed < 8 && !ExactUnderNextKey(stream, rng)) ++failed;
        if (failed == 8) break;
    }
    RunOptions seeded;
    seeded.env = {"ZEPH_RANDOM_SEED=" + std::to_string(seed)};
    Ran r =
        RunProgram({"encode", d / "in.mp3", "-o", d / "out.zeph", "--kek", kKek, "--allow-partial"}, seeded);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(
        r.err.rfind("zeph: " + d / "in.mp3" +
                        ": no ContentKey worked (8 tried): decoding would not give the input back from byte ",
                    0),
        0u)
        << r.err;
    EXPECT_NE(r.err.find(" under the last; nothing written (--allow-inexact keeps such output)\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(d / "out.zeph"));
    // --allow-inexact keeps the last try, with its warning.
    r = RunProgram(
        {"encode", d / "in.mp3", "-o", d / "out.zeph", "--kek", kKek, "--allow-partial", "--allow-inexact"},
        seeded);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("kept as asked"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(d / "out.zeph"));
}

}  // namespace
}  // namespace zeph::test
