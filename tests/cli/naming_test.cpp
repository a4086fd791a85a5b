// SPDX-License-Identifier: BSD-2-Clause
// Output names, the plans of inputs and outputs, and the command-line
// reader, in-process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch.h"
#include "commands.h"
#include "console.h"
#include "options.h"

namespace zeph::host {
namespace {

// Tables of inputs and exact expected results drive the functions that derive output names, plan
// jobs and read the command line. A refusal to plan or parse arrives as a thrown UsageError whose
// text is compared word for word, so rewording a message means changing its row here. Deriving a
// name reports failure differently, by returning an empty string. The three tests share no state
// and can run in any order.
TEST(Naming, DefaultNamesRoundTrip)
{
    struct Case {
        const char* in;
        const char* encoded;  // "": no derived name
        const char* decoded;  // of `encoded`
    };
    // Encoding drops only a lower-case .mp3, because decoding adds .mp3 back in lower case to a
    // stem without an extension. UPPER.MP3 therefore keeps its ending inside UPPER.MP3.zeph, and
    // decoding just removes .zeph. The dot in the folder d.mp3 and the leading dot of .mp3 do not
    // count as extensions, so both of those names gain .mp3 on the way back.
    const Case cases[] = {
        {"a.mp3", "a.zeph", "a.mp3"},
        {"UPPER.MP3", "UPPER.MP3.zeph", "UPPER.MP3"},
        {"noext", "noext.zeph", "noext.mp3"},  // a.zeph is what a.mp3 becomes
        {"clip.mp2", "clip.mp2.zeph", "clip.mp2"},
        {"d/x.Mp3", "d/x.Mp3.zeph", "d/x.Mp3"},
        {"d.mp3/x", "d.mp3/x.zeph", "d.mp3/x.mp3"},
        {".mp3", ".mp3.zeph", ".mp3.mp3"},
        {"a.mp3.bak", "a.mp3.bak.zeph", "a.mp3.bak"},
        {"x.zeph", "", ""},
        {"X.ZEPH", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodedName(c.in), c.encoded) << c.in;
        // A row without a derived name has nothing to decode, so the return trip is skipped.
        if (*c.encoded != 0) {
            EXPECT_EQ(DecodedName(c.encoded), c.decoded) << c.in;
        }
    }
    // Decoding accepts the suffix in upper case too: X.ZEPH becomes X.mp3, while a.mp3.ZEPH keeps
    // the extension it already carries.
    EXPECT_EQ(DecodedName("X.ZEPH"), "X.mp3");
    EXPECT_EQ(DecodedName("a.mp3.ZEPH"), "a.mp3");
    // A name needs something before its .zeph suffix, and the suffix must be on the last path
    // component, not on a folder as in a.zeph/b.
    for (const char* none : {"a.mp3", "zeph", ".zeph", "d/.zeph", "a.zeph/b"})
        EXPECT_EQ(DecodedName(none), "") << none;
}

TEST(Naming, PlansOutputs)
{
    struct Case {
        std::vector<std::string> inputs;
        std::string out, dir;
        Naming naming;
        std::vector<std::string> outputs;  // empty: refused
        std::string problem;
    };
    // This folder must not exist beforehand, since the last check of the test takes its absence as
    // proof that planning created nothing.
    const std::string tmp = (std::filesystem::temp_directory_path() / "zeph-plan-none").string();
    // Clashes are found by where a path leads, not by its spelling: a gives a.zeph and ./a.mp3
    // gives ./a.zeph, which are one file. With a target folder the input's own folder is dropped,
    // so p/a.mp3 and q/a.mp3 under the temporary path both land on a.zeph there.
    const Case cases[] = {
        {{"a.mp3"}, "", "", Naming::Encode, {"a.zeph"}, ""},
        {{"a.mp3"}, "x", "", Naming::Encode, {"x"}, ""},
        {{"-"}, "", "", Naming::Encode, {"-"}, ""},
        {{"-"}, "f.zeph", "", Naming::Encode, {"f.zeph"}, ""},
        {{"a.zeph", "b.ZEPH"}, "", "", Naming::Decode, {"a.mp3", "b.mp3"}, ""},
        {{"a.mp3", "b.mp3"}, "", "", Naming::Encode, {"a.zeph", "b.zeph"}, ""},
        {{"a.mp3", "b.mp3"},
         "x",
         "",
         Naming::Encode,
         {},
         "-o names one output; use -d DIR for several inputs"},
        {{"a.mp3", "b.mp3"},
         "-",
         "",
         Naming::Encode,
         {},
         "standard output (-c, -o -) takes one input; use -d DIR for several"},
        {{"a.mp3", "-"}, "", "", Naming::Encode, {}, "- (standard input) must be the only input"},
        {{"-"}, "", "out", Naming::Encode, {}, "-d needs named inputs; use -o for standard input"},
        {{"s.zeph"}, "", "", Naming::Encode, {}, "s.zeph: already ends in .zeph (name its output with -o)"},
        {{"s.mp3"},
         "",
         "",
         Naming::Decode,
         {},
         "s.mp3: does not end in .zeph (name its output with -o, or use -c)"},
        {{"p/a.mp3", tmp + "/q/a.mp3"},
         "",
         tmp,
         Naming::Encode,
         {},
         tmp + "/q/a.mp3: output " + tmp + "/a.zeph would also be written for p/a.mp3"},
        // The same output by two spellings, and an input that is the
        // output of another, before any file exists.
        {{"a", "./a.mp3"},
         "",
         "",
         Naming::Encode,
         {},
         "./a.mp3: output ./a.zeph would also be written for a"},
        {{"z", "z.zeph"},
         "",
         "",
         Naming::Encode,
         {},
         "z.zeph: already ends in .zeph (name its output with -o)"},
        {{"x.zeph.zeph", "x.zeph"},
         "",
         "",
         Naming::Decode,
         {},
         "x.zeph.zeph: output x.zeph is the input x.zeph; nothing done"},
        {{"a.mp3"},
         "./a.mp3",
         "",
         Naming::Encode,
         {},
         "a.mp3: output ./a.mp3 is the input itself; nothing done"},
    };
    for (const Case& c : cases) {
        // front() needs at least one input in the row.
        SCOPED_TRACE(c.inputs.front());
        PlanRequest request;
        request.inputs = c.inputs;
        request.out = c.out;
        request.dir = c.dir;
        request.naming = c.naming;
        std::string problem;
        std::vector<std::string> outputs;
        try {
            // PlanJobs runs before the first push_back, so when it throws, outputs stays empty, as
            // the refused rows expect.
            for (const Job& j : PlanJobs(request)) outputs.push_back(j.out);
        } catch (const UsageError& e) {
            problem = e.what();
        }
        // Both results are compared for accepted and refused rows alike, so an unexpected refusal
        // shows its message here.
        EXPECT_EQ(problem, c.problem);
        EXPECT_EQ(outputs, c.outputs);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp)) << "no folder made for a refused plan";
}

TEST(Options, ReadsTheFormsUsersType)
{
    // A short letter of 0 leaves only the long form, and a null value name makes the option a
    // flag. The value name reappears in errors such as "needs a value (FILE)".
    const std::vector<OptionSpec> spec = {{'o', "output", "FILE", ""},
                                          {'f', "force", nullptr, ""},
                                          {'q', "quiet", nullptr, ""},
                                          {0, "kek", "HEX", ""}};
    // In -fqoout, f and q are flags and o takes the rest of the word, "out", as its value. After
    // -- even -b is an operand.
    ParsedArgs p = ParseArgs({"a", "-fqoout", "--kek=AB", "--", "-b"}, spec);
    EXPECT_EQ(p.operands, (std::vector<std::string>{"a", "-b"}));
    EXPECT_EQ(p.Value("output"), "out");
    EXPECT_EQ(p.Value("kek"), "AB");
    EXPECT_TRUE(p.Has("force") && p.Has("quiet"));
    // The word after -o is its value even when it is a lone dash; the next dash is an operand. An
    // empty word still counts as a value given.
    p = ParseArgs({"-o", "-", "-", "--kek", ""}, spec);
    EXPECT_EQ(p.Value("output"), "-");
    EXPECT_EQ(p.operands, (std::vector<std::string>{"-"}));
    EXPECT_TRUE(p.Has("kek"));
    // An empty value stays empty; names with brackets and "-1" after "--"
    // are operands as typed; flags are counted.
    p = ParseArgs({"--kek=", "[a,b]", "{}", "-ff", "--force", "--", "-1"}, spec);
    // Has tells an option given with an empty value from one not given, which Value alone would
    // not show.
    EXPECT_TRUE(p.Has("kek"));
    EXPECT_EQ(p.Value("kek"), "");
    EXPECT_EQ(p.operands, (std::vector<std::string>{"[a,b]", "{}", "-1"}));
    // -ff adds two and --force one, under the long name.
    EXPECT_EQ(p.flags.at("force"), 3);

    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{"--kek", "A", "--kek", "B"}, "--kek: given more than once"},
        {{"-o", "a", "--output=b"}, "-o/--output: given more than once"},
        {{"--kek"}, "--kek: needs a value (HEX)"},
        {{"-fo"}, "-o: needs a value (FILE)"},
        {{"--force=yes"}, "--force: takes no value"},
        {{"--froce"}, "unknown option '--froce'; did you mean '--force'?"},
        {{"--colour"}, "unknown option '--colour'"},
        {{"-x"}, "unknown option '-x'"},
        // The first mistake on the line is named, whatever its kind.
        {{"--frce", "--kek", "A", "--kek", "B"}, "unknown option '--frce'; did you mean '--force'?"},
        {{"--kek", "A", "--kek", "B", "-x"}, "--kek: given more than once"},
        {{"--force=yes", "-x"}, "--force: takes no value"},
        {{"-x", "--kek"}, "unknown option '-x'"},
        // Words a general parser would take for operands or for plain flags.
        {{"-1"}, "unknown option '-1'"},
        {{"-fq!"}, "unknown option '-!'"},
        {{"---x"}, "unknown option '---x'"},
        {{"--force=true"}, "--force: takes no value"},
        {{"--force="}, "--force: takes no value"},
    };
    for (const auto& [args, message] : bad) {
        try {
            ParseArgs(args, spec);
            // Reached only if ParseArgs accepted the bad line; the failure is recorded without
            // ending the loop, so later rows still run.
            ADD_FAILURE() << message;
        } catch (const UsageError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    // Two swapped neighbouring letters are close enough for a suggestion; a word near none of the
    // candidates gives an empty string.
    EXPECT_EQ(NearMiss("encdoe", {"encode", "decode", "info"}), "encode");
    EXPECT_EQ(NearMiss("ifno", {"encode", "decode", "info"}), "info");
    EXPECT_EQ(NearMiss("list", {"encode", "decode", "info"}), "");
    EXPECT_EQ(NumberIn("4", 1, 256, "-j"), 4u);
    // 0 and 257 lie just outside the range, 4x shows that trailing text is refused, and the last
    // number is too large for 32 bits.
    for (const char* n : {"abc", "0", "257", "", "-1", "4x", "99999999999"})
        EXPECT_THROW(NumberIn(n, 1, 256, "-j"), UsageError) << n;
}

}  // namespace
}  // namespace zeph::host
