// SPDX-License-Identifier: BSD-2-Clause
// zeph over a catalogue: inputs from a list, the report of each file, a
// job run again after it was killed, and the exit status of a batch.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "scratch.h"

namespace zeph::test {
namespace {

const std::string kFixtures = ZEPH_TEST_FIXTURES;
const std::string kKek = "5EC0DE7A11";

// Copies of a few fixtures under `dir`, named a0.mp3, a1.mp3, ...
std::vector<std::string> Catalogue(const TempDir& d, const std::string& dir, int count)
{
    static const char* const kSources[] = {"mpeg1-l3-cbr128.mp3", "mpeg2-l3-24k.mp3", "mpeg25-l3-8k.mp3",
                                           "mpeg1-l3-vbr.mp3", "sample.mp3"};
    fs::create_directories(d / dir);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        std::string name = d / dir;
        name += "/a";
        name += std::to_string(i);
        name += ".mp3";
        fs::copy_file(kFixtures + "/" + kSources[i % 5], name);
        names.push_back(name);
    }
    return names;
}

std::string Joined(const std::vector<std::string>& names, char end)
{
    std::string s;
    for (const std::string& n : names) {
        s += n;
        s += end;
    }
    return s;
}

// Every input of `names` has its .zeph beside it, and it decodes back.
void ExpectEncodedBeside(const std::vector<std::string>& names)
{
    for (const std::string& in : names) {
        const std::string zeph = in.substr(0, in.size() - 4) + ".zeph";
        const Ran r = RunProgram({"decode", zeph, "-c", "--kek", kKek});
        ASSERT_EQ(r.code, 0) << zeph << ": " << r.err;
        EXPECT_TRUE(r.out == Str(Read(in))) << zeph;
    }
}

TEST(Batch, FilesFromListsOfLinesAndOfNulSeparatedNames)
{
    TempDir d;
    std::vector<std::string> names = Catalogue(d, "in", 4);
    // A name with a newline in it can only come in a NUL-separated list.
    const std::string odd = d / "in/two\nlines.mp3";
    fs::copy_file(kFixtures + "/sample.mp3", odd);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
    };
    const std::string list = d / "list", nulList = d / "list0";
    // Empty lines, and no newline after the last name.
    std::string lines(1, '\n');
    lines += Joined({names[0], names[1]}, '\n');
    lines += '\n';
    lines += names[2];
    Write(list, FromStr(lines));
    Write(nulList, FromStr(Joined({names[3], odd}, '\0')));
    for (const Case& c :
         {Case{"lines", {"--files-from", list}, ""},
          Case{"NUL-separated, -0", {"--files-from", nulList, "-0"}, ""},
          Case{"standard input, --null", {"--files-from", "-", "--null"}, Joined(names, '\0')},
          Case{"operands and a list", {names[3], "--files-from=" + list}, ""}}) {
        SCOPED_TRACE(c.what);
        for (const std::string& n : names) fs::remove(n.substr(0, n.size() - 4) + ".zeph");
        std::vector<std::string> args = {"encode", "--kek", kKek};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions o;
        o.input = c.input;
        const Ran r = RunProgram(args, o);
        ASSERT_EQ(r.code, 0) << r.err;
    }
    ExpectEncodedBeside({names[0], names[1], names[2], names[3]});
    ExpectEncodedBeside({odd});

    // info and decode take lists too.
    Write(list, FromStr(Joined({d / "in/a0.zeph", d / "in/a1.zeph"}, '\n')));
    const Ran info = RunProgram({"info", "--json", "--files-from", list});
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(std::count(info.out.begin(), info.out.end(), '\n'), 2);
    const Ran dec = RunProgram({"decode", "--files-from", list, "-d", d / "back", "--kek", kKek});
    ASSERT_EQ(dec.code, 0) << dec.err;
    EXPECT_TRUE(Read(d / "back/a0.mp3") == Read(names[0]));
    EXPECT_TRUE(Read(d / "back/a1.mp3") == Read(names[1]));

    // An empty list is nothing to do.
    Write(list, {});
    const Ran none = RunProgram({"encode", "--files-from", list, "--kek", kKek});
    EXPECT_EQ(none.code, 0) << none.err;
}

TEST(Batch, FilesFromMistakesAreUsageErrors)
{
    TempDir d;
    const std::vector<std::string> names = Catalogue(d, "in", 1);
    const std::string lines = d / "lines", dash = d / "dash";
    Write(lines, FromStr(names[0] + "\n" + std::string(1, '\0') + "\n"));
    Write(dash, FromStr("-\n"));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    for (const Case& c : {
             Case{{"--files-from", d / "missing"},
                  "--files-from " + d / "missing" + ": No such file or directory"},
             Case{{"--files-from", lines},
                  "--files-from " + lines + ": holds a NUL byte; a NUL-separated list needs -0/--null"},
             Case{{"--files-from", dash},
                  "--files-from " + dash + ": names - (standard input); a list names files"},
             Case{{"-0", names[0]}, "-0/--null needs --files-from FILE"},
             Case{{"--files-from", "-", "-"},
                  "--files-from - and the input -: standard input can be only one of them"},
         }) {
        std::vector<std::string> args = {"encode", "--kek", kKek};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran r = RunProgram(args);
        EXPECT_EQ(r.code, 2) << c.message;
        EXPECT_EQ(r.err, "zeph: " + c.message + "\n");
    }
    EXPECT_FALSE(fs::exists(d / "in/a0.zeph"));
}

}  // namespace
}  // namespace zeph::test
