// SPDX-License-Identifier: BSD-2-Clause
// Output names and the command lines that cannot work, in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch.h"
#include "commands.h"

namespace zeph::host {
namespace {

TEST(Naming, DefaultNames)
{
    struct Case {
        const char* in;
        const char* encoded;
        const char* decoded;
    };
    const Case cases[] = {
        {"a.mp3", "a.zeph", "a.mp3.mp3"},
        {"B.MP3", "B.zeph", "B.MP3.mp3"},
        {"song", "song.zeph", "song.mp3"},
        {"d/x.Mp3", "d/x.zeph", "d/x.Mp3.mp3"},
        {"x.zeph", "x.zeph.zeph", "x.mp3"},
        {"X.ZEPH", "X.ZEPH.zeph", "X.mp3"},
        {".mp3", ".mp3.zeph", ".mp3.mp3"},
        {"d/.zeph", "d/.zeph.zeph", "d/.zeph.mp3"},
        {"a.mp3.bak", "a.mp3.bak.zeph", "a.mp3.bak.mp3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodedName(c.in), c.encoded) << c.in;
        EXPECT_EQ(DecodedName(c.in), c.decoded) << c.in;
    }
}

TEST(Naming, PlansEncodeOutputs)
{
    struct Case {
        std::vector<std::string> inputs;
        std::string out, dir;
        std::vector<std::string> outputs;  // empty: refused
        std::string problem;
    };
    const Case cases[] = {
        {{"a.mp3"}, "", "", {"a.zeph"}, ""},
        {{"a.mp3"}, "x", "", {"x"}, ""},
        {{"-"}, "", "", {"-"}, ""},
        {{"-"}, "f.zeph", "", {"f.zeph"}, ""},
        {{"in/a.mp3", "in/b"}, "", "out", {"out/a.zeph", "out/b.zeph"}, ""},
        {{"a.mp3", "b.mp3"}, "", "", {"a.zeph", "b.zeph"}, ""},
        {{"a.mp3", "b.mp3"}, "x", "", {}, "-o names one output; use -d DIR for several inputs"},
        {{"a.mp3", "-"}, "", "", {}, "- (standard input) must be the only input"},
        {{"-"}, "", "out", {}, "-d needs named inputs; use -o for standard input"},
        {{"p/a.mp3", "q/a.MP3"},
         "",
         "out",
         {},
         "q/a.MP3: output out/a.zeph would also be written for p/a.mp3"},
    };
    for (const Case& c : cases) {
        std::string problem = "stale";
        const std::vector<Job> jobs = PlanEncode(c.inputs, c.out, c.dir, problem);
        EXPECT_EQ(problem, c.problem);
        std::vector<std::string> outputs;
        for (const Job& j : jobs) outputs.push_back(j.out);
        EXPECT_EQ(outputs, c.outputs) << c.inputs.front();
    }
}

}  // namespace
}  // namespace zeph::host
