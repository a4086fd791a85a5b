// SPDX-License-Identifier: BSD-2-Clause
// Batches and progress through the built program: decode and info over many
// files, progress that counts failures apart from files done, a closing
// summary when anything failed, progress for a single file, and a Zeph file
// cut inside a frame.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/scratch.h"
#include "support/test_keys.h"

namespace zeph::test {
namespace {

// Runs the program with a terminal as its standard streams: what the
// terminal showed, and the exit code.
Ran OnTerminal(const std::vector<std::string>& args)
{
    return OnTerminalTyping(args, "", false);
}

// Three inputs, one of which is not audio.
struct Batch {
    TempDir d;
    Batch()
    {
        fs::copy_file(kFixtures + "/sample.mp3", d / "a.mp3");
        fs::copy_file(kFixtures + "/mpeg2-l3-24k.mp3", d / "b.mp3");
        Write(d / "c.mp3", Bytes(1000, 0x20));
    }
};

TEST(Progress, CountsFailuresApartAndASummaryEndsTheBatch)
{
    for (const char* workers : {"1", "3"}) {
        SCOPED_TRACE(workers);
        Batch b;
        const std::vector<std::string> args = {"encode", b.d / "a.mp3", b.d / "b.mp3", b.d / "c.mp3",
                                               "-j",     workers,       "--kek",       kKek};
        const Ran shown = OnTerminal(args);
        EXPECT_EQ(shown.code, 1);
        EXPECT_NE(shown.err.find("2 of 3 files done, 1 failed: "), std::string::npos) << shown.err;
        EXPECT_EQ(shown.err.find("3 of 3 files done"), std::string::npos) << shown.err;
        EXPECT_NE(shown.err.find("zeph: 1 of 3 files failed, 2 done\r\n"), std::string::npos) << shown.err;

        // Without a terminal, the summary is still the last line.
        std::vector<std::string> again = args;
        again.insert(again.end(), {"-d", b.d / "again"});
        const Ran plain = RunProgram(again);
        EXPECT_EQ(plain.code, 1);
        EXPECT_EQ(plain.err, "zeph: " + b.d / "c.mp3" + ": no MPEG audio frames found\n" +
                                 "zeph: 1 of 3 files failed, 2 done\n");
    }
    // All done: no summary.
    Batch b;
    const Ran r = RunProgram({"encode", b.d / "a.mp3", b.d / "b.mp3", "--kek", kKek});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(Progress, ForASingleFile)
{
    // 40 copies of the sample: 1.3 MiB, more than one read.
    TempDir d;
    const Bytes sample = Read(kFixtures + "/sample.mp3");
    Bytes big;
    for (int i = 0; i < 40; ++i) big.insert(big.end(), sample.begin(), sample.end());
    Write(d / "big.mp3", big);
    Ran r = OnTerminal({"encode", d / "big.mp3", "--kek", kKek});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("\r" + d / "big.mp3" + ": 1.3 of 1.3 MiB (100%), "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" MiB/s"), std::string::npos) << r.err;
    r = OnTerminal({"decode", d / "big.zeph", "-o", d / "back.mp3", "--kek", kKek});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("\r" + d / "big.zeph" + ": 1.3 of 1.3 MiB (100%), "), std::string::npos) << r.err;
    EXPECT_TRUE(Read(d / "back.mp3") == big);
}

TEST(Progress, DecodeAndInfoTakeManyFiles)
{
    Batch b;
    ASSERT_EQ(RunProgram({"encode", b.d / "a.mp3", b.d / "b.mp3", "-d", b.d / "z", "--kek", kKek}).code, 0);
    fs::copy_file(b.d / "c.mp3", b.d / "z/c.zeph");
    Ran r = RunProgram({"decode", b.d / "z/a.zeph", b.d / "z/b.zeph", b.d / "z/c.zeph", "-d", b.d / "out",
                        "--jobs", "4", "--kek", kKek});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: " + b.d / "z/c.zeph" + ": not a Zeph file\nzeph: 1 of 3 files failed, 2 done\n");
    EXPECT_TRUE(Read(b.d / "out/a.mp3") == Read(b.d / "a.mp3"));
    EXPECT_TRUE(Read(b.d / "out/b.mp3") == Read(b.d / "b.mp3"));
    EXPECT_FALSE(fs::exists(b.d / "out/c.mp3"));

    // info: each file in turn, in the order given; the bad one named.
    r = RunProgram({"info", b.d / "z/a.zeph", b.d / "c.mp3", b.d / "z/b.zeph", "--json"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "zeph: " + b.d / "c.mp3" + ": no MPEG audio frames found\nzeph: 1 of 3 files failed, 2 done\n");
    const size_t a = r.out.find("{\"file\":\"" + b.d / "z/a.zeph" + "\"");
    const size_t second = r.out.find("{\"file\":\"" + b.d / "z/b.zeph" + "\"");
    EXPECT_EQ(a, 0u) << r.out;
    EXPECT_NE(second, std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

TEST(Progress, ZephFileCutInsideAFrame)
{
    TempDir d;
    // The sample, and 40 of it in a row: longer than what decode keeps of
    // a file's end to look for the cut.
    const Bytes sample = Read(kFixtures + "/sample.mp3");
    Bytes many;
    for (int i = 0; i < 40; ++i) many.insert(many.end(), sample.begin(), sample.end());
    Write(d / "many.mp3", many);
    for (const std::string& source : {kFixtures + "/sample.mp3", d / "many.mp3"}) {
        ASSERT_EQ(RunProgram({"encode", source, "-o", d / "s.zeph", "--kek", kKek, "-f"}).code, 0);
        const Bytes whole = Read(d / "s.zeph");
        // The last frame begins 418 bytes before the end (128 kbit/s, padded).
        const size_t lastFrame = whole.size() - 418;
        struct Case {
            size_t keep;
            bool cut;
        };
        for (const Case& c :
             {Case{lastFrame + 200, true}, Case{lastFrame, false}, Case{whole.size(), false}}) {
            SCOPED_TRACE(source + " " + std::to_string(c.keep));
            Write(d / "cut.zeph", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.keep)));
            fs::remove(d / "cut.mp3");
            Ran r = RunProgram({"decode", d / "cut.zeph", "--kek", kKek});
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, c.cut ? "zeph: warning: " + d / "cut.zeph" + ": ends inside a frame at byte " +
                                         std::to_string(lastFrame) + ": the last frame may not be restored\n"
                                   : "");
            EXPECT_TRUE(fs::exists(d / "cut.mp3"));
            fs::remove(d / "cut.mp3");
            r = RunProgram({"decode", d / "cut.zeph", "--strict", "--kek", kKek});
            EXPECT_EQ(r.code, c.cut ? 1 : 0) << r.err;
            if (c.cut) {
                EXPECT_EQ(r.err, "zeph: " + d / "cut.zeph" + ": ends inside a frame at byte " +
                                     std::to_string(lastFrame) +
                                     ": the last frame may not be restored (--strict)\n");
            }
            EXPECT_EQ(fs::exists(d / "cut.mp3"), !c.cut);
        }
    }
}

}  // namespace
}  // namespace zeph::test
