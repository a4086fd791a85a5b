// SPDX-License-Identifier: BSD-2-Clause
// The driver of the case tables (tests/cli/cases/*.tsv, their format in
// cases/README.md): each row a test, run against whichever build of the
// program ZEPH_PROGRAM names, as the command-line table is.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/case_tables.h"
#include "support/program_table.h"
#include "support/run_program.h"
#include "support/scratch.h"
#include "support/test_keys.h"

namespace zeph::test {
namespace {

// Turns the rows of the case tables into tests, each of which runs the program once. A row's files
// are made in the scratch folder by Make, the key marks in its texts are replaced by Filled, and
// then the status, both outputs and, if the row asks, the unchanged folder are compared. Lines
// returns a multiset, which forgets the order of the lines but still counts repeated ones. The
// files must be made before the folder is recorded, and the folder recorded before the program
// runs.
std::multiset<std::string> Lines(const std::string& text)
{
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

class Cases : public Table, public ::testing::WithParamInterface<CaseRow> {
protected:
    // {kek}, {other-kek} and {wrapped}: the keys of the scratch folder.
    std::string Filled(std::string s) const
    {
        // Searches again from the start until no mark is left, so a value must not contain its own
        // mark or the loop would not end. An unknown mark stays as it is.
        for (const auto& [mark, value] : std::map<std::string, std::string>{
                 {"{kek}", kKek}, {"{other-kek}", kOtherKek}, {"{wrapped}", wrapped_}})
            for (size_t at; (at = s.find(mark)) != std::string::npos;) s.replace(at, mark.size(), value);
        return s;
    }

    // NAME=FIXTURE (copied), NAME=FIXTURE^v2 or ^v3 (encoded under the
    // folder's key by the reference), then @OFFSET=BYTE (one byte set),
    // #N (the first N bytes kept), +TEXT (TEXT appended); NAME<TEXT (a file
    // holding TEXT); NAME/ (a folder).
    void Make(const std::string& spec) const
    {
        // The last character decides first, so a spec that ends in a slash is a folder whatever
        // else it holds. A spec must not be empty.
        if (spec.back() == '/') {
            fs::create_directories(d_ / spec);
            return;
        }
        // Looked for before the other signs, so TEXT may hold any of them; in turn, a spec with
        // this sign anywhere but in a folder's name makes a text file.
        if (const size_t lt = spec.find('<'); lt != std::string::npos) {
            const std::string name = spec.substr(0, lt);
            Write(d_ / name, FromStr(Filled(Unescaped(spec.substr(lt + 1)))));
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".key") == 0)
                chmod((d_ / name).c_str(), 0600);
            return;
        }
        const size_t eq = spec.find('=');
        const std::string name = spec.substr(0, eq);
        // Without an equals sign the fixture keeps its own name.
        std::string from = eq == std::string::npos ? spec : spec.substr(eq + 1);
        std::string appended, kept, patch;
        // The suffixes are cut off from the end, so TEXT may hold the other signs. From
        // "a=sample.mp3^v2@9=3#40+xy" come "xy", "40", "9=3", "v2" and the fixture sample.mp3:
        // byte 9 becomes 3, 40 bytes are kept and two added, 42 in all.
        if (const size_t plus = from.find('+'); plus != std::string::npos) {
            appended = Unescaped(from.substr(plus + 1));
            from.resize(plus);
        }
        if (const size_t hash = from.find('#'); hash != std::string::npos) {
            kept = from.substr(hash + 1);
            from.resize(hash);
        }
        if (const size_t at = from.find('@'); at != std::string::npos) {
            patch = from.substr(at + 1);
            from.resize(at);
        }
        if (const size_t hat = from.find('^'); hat != std::string::npos) {
            const std::string version = from.substr(hat + 1);
            // The clear copy gets a name of its own and is removed after encoding, so that it does
            // not show up in the folder the row describes.
            Copy(from.substr(0, hat), name + ".in");
            const Ran r = Reference(Args({"encode", name + ".in", "-o", name}, version == "v3" ? kV3 : kV2));
            ASSERT_EQ(r.code, 0) << r.err;
            fs::remove(d_ / (name + ".in"));
        } else {
            Copy(from, name);
        }
        Bytes b = Contents(name);
        if (!patch.empty()) {
            // Offset and value are decimal, as stoul reads base 10 by default.
            const size_t offset = std::stoul(patch.substr(0, patch.find('=')));
            ASSERT_LT(offset, b.size());
            b[offset] = static_cast<uint8_t>(std::stoul(patch.substr(patch.find('=') + 1)));
        }
        // Without the minimum, an N beyond the end would pad the file with zeros.
        if (!kept.empty()) b.resize(std::min<size_t>(b.size(), std::stoul(kept)));
        b.insert(b.end(), appended.begin(), appended.end());
        Write(d_ / name, b);
    }
};

TEST_P(Cases, GiveTheirStatusOutputAndMessages)
{
    const CaseRow& row = GetParam();
    if (!row.windows && OnWindows()) GTEST_SKIP() << "a row for Linux only";
    for (const std::string& spec : row.files) Make(spec);
    std::map<std::string, Bytes> before;
    // Folders are listed too but have no contents to read, so they are passed over.
    for (const auto& [name, size] : Files())
        if (fs::is_regular_file(d_ / name)) before[name] = Contents(name);
    RunOptions o;
    for (const std::string& e : row.env) o.env.push_back(Filled(e));
    o.input = Filled(row.input);
    std::vector<std::string> args;
    for (const std::string& a : row.args) args.push_back(Filled(a));
    const Ran r = Run(args, o);
    EXPECT_EQ(r.code, row.status);
    // A lone asterisk in the table means that standard output is not compared.
    if (row.out != "*") {
        EXPECT_EQ(r.out, Filled(row.out));
    }
    if (row.unordered) {
        EXPECT_EQ(Lines(r.err), Lines(Filled(row.err))) << r.err;
    } else {
        EXPECT_EQ(r.err, Filled(row.err));
    }
    if (row.unchanged) {
        std::map<std::string, Bytes> after;
        for (const auto& [name, size] : Files())
            if (fs::is_regular_file(d_ / name)) after[name] = Contents(name);
        // The maps hold names and bytes, so a file added or removed shows as well as one changed.
        EXPECT_TRUE(after == before) << "the folder changed";
    }
}

// GoogleTest takes only letters, digits and underscores here and wants each name once, so rows of
// a table must differ in more than punctuation: "a-b" and "a.b" both end in "a_b".
std::string RowName(const ::testing::TestParamInfo<CaseRow>& info)
{
    std::string name = info.param.table + "_" + info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The rows are read when the tests are registered, before a scratch folder exists, which is why
// the marks are filled in later, inside the test.
INSTANTIATE_TEST_SUITE_P(Table, Cases, ::testing::ValuesIn(RunnableCaseRows()), RowName);

}  // namespace
}  // namespace zeph::test
