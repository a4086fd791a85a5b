// SPDX-License-Identifier: BSD-2-Clause
// zeph over a catalogue: inputs from a list, the report of each file, a
// job run again after it was killed, and the exit status of a batch.
#include <nettle/sha2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_checks.h"
#include "support/run_program.h"
#include "support/scratch.h"
#include "support/test_keys.h"

namespace zeph::test {
namespace {

// Runs zeph on small catalogues in scratch folders and judges it from outside: by exit status,
// messages, the bytes of the outputs and the JSON Lines report. The tests share no files, as each
// makes its own TempDir, but within a test the steps build on the files left by earlier ones, so
// their order matters. Joined writes the name lists, Lines and Field take a report apart, Sha256
// works out a digest to hold against it, and IdentityOf shows whether a file was left alone. The
// statuses expected are 0 for done, 1 when a file failed and 2 for a command refused as a whole.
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
    // The four characters cut off are ".mp3", so a name must end in an extension of that length.
    // ASSERT_EQ here leaves this helper, not the test that called it.
    for (const std::string& in : names) {
        const std::string zeph = in.substr(0, in.size() - 4) + ".zeph";
        const Ran r = RunProgram({"decode", zeph, "-c", "--kek", kKek});
        ASSERT_EQ(r.code, 0) << zeph << ": " << r.err;
        EXPECT_TRUE(r.out == Str(Read(in))) << zeph;
    }
}

// The raw text of a field of a JSON object of simple values: a number,
// null, or a string with no comma or brace in it.
std::string Field(const std::string& json, const std::string& name)
{
    // The quotes and the colon are part of the key, so that "input" does not find "inputSize".
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "(missing)";
    const size_t from = at + key.size();
    // The value ends at the first comma or brace: from {"schema":1,"error":null}, the field error
    // gives null. A string keeps its quotes, which is why the tests compare it with Quoted.
    return json.substr(from, json.find_first_of(",}", from) - from);
}

// Nothing is escaped, so this matches only a string that JSON writes unchanged, as the paths and
// words compared here are.
std::string Quoted(const std::string& s)
{
    return "\"" + s + "\"";
}

std::string Sha256(const Bytes& b)
{
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, b.size(), b.data());
    uint8_t sum[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof sum, sum);
    std::string hex;
    // Room for two digits and the NUL that snprintf puts after them.
    char two[3];
    for (const uint8_t c : sum) {
        // The width of two keeps a leading zero: byte 10 gives "0a", not "a", so the 32 bytes of
        // the sum give 64 digits.
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// getline drops the newline and also returns a last line that has none, so the count is the same
// with or without a final newline. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Batch, FilesFromListsOfLinesAndOfNulSeparatedNames)
{
    TempDir d;
    std::vector<std::string> names = Catalogue(d, "in", 4);
    // A name with a newline in it can only come in a NUL-separated list.
    const std::string odd = d / "in/two\nlines.mp3";
    // The copy goes into the folder of the catalogue, which must exist by then, as copy_file makes
    // no folders.
    fs::copy_file(kFixtures + "/sample.mp3", odd);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
    };
    const std::string list = d / "list", nulList = d / "list0";
    // Empty lines, and no newline after the last name.
    std::string lines(1, '\n');
    // The finished list is an empty line, names 0 and 1, another empty line, and name 2 with
    // nothing after it.
    lines += Joined({names[0], names[1]}, '\n');
    lines += '\n';
    lines += names[2];
    Write(list, FromStr(lines));
    // The length is carried by the string, so the NULs that Joined puts in reach the file.
    Write(nulList, FromStr(Joined({names[3], odd}, '\0')));
    // The first list holds names 0 to 2. The last case adds name 3 as an operand, so that it makes
    // the outputs of all four names, which are checked after the loop.
    for (const Case& c :
         {Case{"lines", {"--files-from", list}, ""},
          Case{"NUL-separated, -0", {"--files-from", nulList, "-0"}, ""},
          Case{"standard input, --null", {"--files-from", "-", "--null"}, Joined(names, '\0')},
          Case{"operands and a list", {names[3], "--files-from=" + list}, ""}}) {
        SCOPED_TRACE(c.what);
        // Clears the outputs of the case before; remove is content when there is no such file, as
        // in the first pass. The odd name is not in names, so its output from the -0 case stays
        // for the check below.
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
    // info --json prints one line for each file, so two files give two newlines.
    EXPECT_EQ(std::count(info.out.begin(), info.out.end(), '\n'), 2);
    const Ran dec = RunProgram({"decode", "--files-from", list, "-d", d / "back", "--kek", kKek});
    ASSERT_EQ(dec.code, 0) << dec.err;
    EXPECT_TRUE(Read(d / "back/a0.mp3") == Read(names[0]));
    EXPECT_TRUE(Read(d / "back/a1.mp3") == Read(names[1]));

    // An empty list is nothing to do.
    Write(list, {});
    // A list without names is a batch of no files and gives status 0, not the 2 of a usage error.
    const Ran none = RunProgram({"encode", "--files-from", list, "--kek", kKek});
    EXPECT_EQ(none.code, 0) << none.err;
}

// Every input gets one record as it finishes, from any worker, whole; the
// digest is the output's; a failure is named with its message; a second
// run appends; no key is ever written.
TEST(Batch, ReportHasOneRecordPerInput)
{
    TempDir d;
    std::vector<std::string> names = Catalogue(d, "in", 12);
    // Twelve inputs can be encoded and this one, last in the list, cannot be opened: 13 records,
    // one of them a failure.
    names.push_back(d / "in/missing.mp3");
    const std::string report = d / "report.jsonl";
    std::vector<std::string> args = {"encode", "-j", "4", "-d", d / "out", "--report", report, "--kek", kKek};
    args.insert(args.end(), names.begin(), names.end());
    const Ran r = RunProgram(args);
    EXPECT_EQ(r.code, 1) << r.err;
    std::vector<std::string> records = Lines(Str(Read(report)));
    ASSERT_EQ(records.size(), names.size());
    std::map<std::string, std::string> byInput;
    for (const std::string& rec : records) {
        // A line that opens and closes with a brace is one sign that the four workers did not mix
        // or cut their records.
        EXPECT_EQ(rec.front(), '{');
        EXPECT_EQ(rec.back(), '}');
        EXPECT_EQ(Field(rec, "schema"), "1");
        EXPECT_EQ(Field(rec, "command"), Quoted("encode"));
        // Records come in the order in which the workers finish, so they are looked up by input.
        // The keys keep their JSON quotes.
        byInput[Field(rec, "input")] = rec;
    }
    // A second record for the same input would overwrite the first in the map, so equal sizes mean
    // that no input was reported twice.
    ASSERT_EQ(byInput.size(), names.size());
    // The bound leaves out the last name, the missing file, which is checked after the loop.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        const std::string& rec = byInput[Quoted(names[i])];
        SCOPED_TRACE(rec);
        const std::string out = d / ("out/a" + std::to_string(i) + ".zeph");
        EXPECT_EQ(Field(rec, "output"), Quoted(out));
        EXPECT_EQ(Field(rec, "status"), Quoted("ok"));
        EXPECT_EQ(Field(rec, "error"), "null");
        EXPECT_EQ(Field(rec, "inputSize"), std::to_string(fs::file_size(names[i])));
        EXPECT_EQ(Field(rec, "outputSize"), std::to_string(fs::file_size(out)));
        EXPECT_EQ(Field(rec, "version"), "2");
        // The digest is worked out again from the file on disk, so it covers the finished output,
        // header included.
        EXPECT_EQ(Field(rec, "sha256"), Quoted(Sha256(Read(out))));
        EXPECT_NE(Field(rec, "framesEnciphered"), "0");
        EXPECT_EQ(Field(rec, "framesClear"), "0");
        EXPECT_NE(Field(rec, "seconds"), "(missing)");
    }
    const std::string& failed = byInput[Quoted(names.back())];
    EXPECT_EQ(Field(failed, "status"), Quoted("failed"));
    EXPECT_NE(failed.find("No such file or directory"), std::string::npos) << failed;
    EXPECT_EQ(Field(failed, "sha256"), "null");

    // decode's records describe the clear outputs; a rerun appends.
    const Ran dec = RunProgram(
        {"decode", "-r", d / "out", "-d", d / "back", "-j", "2", "--report", report, "--kek", kKek});
    ASSERT_EQ(dec.code, 0) << dec.err;
    records = Lines(Str(Read(report)));
    // 13 records from encode and 12 from decode make 25: the missing input left no output to
    // decode.
    ASSERT_EQ(records.size(), 2 * names.size() - 1);
    // The new records start after the 13 old ones, which shows that the rerun appended.
    for (size_t i = names.size(); i < records.size(); ++i) {
        EXPECT_EQ(Field(records[i], "command"), Quoted("decode"));
        EXPECT_EQ(Field(records[i], "status"), Quoted("ok"));
        const std::string out = Field(records[i], "output");
        // The path comes from the record itself, since two workers finish in no fixed order;
        // substr takes off its quotes.
        EXPECT_EQ(Field(records[i], "sha256"), Quoted(Sha256(Read(out.substr(1, out.size() - 2)))));
    }
    const std::string text = Str(Read(report));
    // The key is looked for in lower case too, as hexadecimal digits could be written either way.
    // The text holds the records of both commands.
    std::string lower = kKek;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(text.find(kKek), std::string::npos);
    EXPECT_EQ(text.find(lower), std::string::npos);

    // A report under a planted symbolic link is refused, not followed.
    fs::create_symlink(d / "elsewhere", d / "link.jsonl");
    const Ran planted =
        RunProgram({"encode", names[0], "-o", d / "x.zeph", "--report", d / "link.jsonl", "--kek", kKek});
    EXPECT_EQ(planted.code, 2);
    EXPECT_FALSE(fs::exists(d / "elsewhere"));
}

// A report is appended to only where records belong: never one of the
// command's inputs, outputs, key files or input list (by any name), nor
// another user's file, nor a file that does not end with a record. Each
// is a usage error before anything is done, and leaves the file as it was.
TEST(Batch, ReportIsRefusedWhereRecordsDoNotBelong)
{
    TempDir d;
    const std::vector<std::string> names = Catalogue(d, "in", 2);
    Write(d / "k.kek", FromStr(kKek + "\n"));
    fs::permissions(d / "k.kek", fs::perms::owner_read | fs::perms::owner_write);
    Write(d / "list", FromStr(names[1] + "\n"));
    ASSERT_EQ(RunProgram({"encode", names[0], "-o", d / "old.zeph", "--kek", kKek}).code, 0);
    // A second name for the same file: comparing paths would not show that the report is an input.
    fs::create_hard_link(names[0], d / "also-a0.mp3");
    Write(d / "theirs.jsonl", FromStr("{\"schema\":1}\n"));
    // Giving a file to another user takes root's rights on Linux, so without them the test stops
    // here.
    ASSERT_EQ(chown((d / "theirs.jsonl").c_str(), 65534, 65534), 0);
    // This leaves 0666, and the content is a whole record, so neither the mode nor the last line
    // is a reason to refuse: the owner is what remains.
    fs::permissions(d / "theirs.jsonl", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                           fs::perms::others_exec));
    Write(d / "notes.txt", FromStr("notes, not records\n"));
    // One whole record, then one broken off in the middle with no newline, as a killed job could
    // leave it. A record appended here would run on from the broken one.
    Write(d / "open.jsonl", FromStr("{\"schema\":1}\n{\"schema\":1,\"input\":"));
    Write(d / "good.jsonl", FromStr("{\"schema\":1}\n"));
    // The report, the command it is added to, and the end of the message expected after the path.
    struct Case {
        std::string report;
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {names[0], {"encode", names[0], names[1], "-d", d / "out", "--kek", kKek}, "is one of the inputs"},
        {d / "also-a0.mp3", {"encode", names[0], "-d", d / "out", "--kek", kKek}, "is one of the inputs"},
        {d / "old.zeph",
         {"encode", names[0], "-o", d / "old.zeph", "-f", "--kek", kKek},
         "is one of the outputs"},
        {d / "out/a1.zeph",
         {"encode", names[0], names[1], "-d", d / "out", "--kek", kKek},
         "is one of the outputs"},
        {d / "old.zeph",
         {"rekey", d / "old.zeph", "--kek", kKek, "--new-kek", "5EC0DE7A12"},
         "is one of the inputs"},
        {d / "k.kek",
         {"encode", names[0], "-d", d / "out", "--kek-file", d / "k.kek"},
         "is the --kek-file of this command"},
        {d / "k.kek",
         {"rekey", d / "old.zeph", "--kek", kKek, "--new-kek-file", d / "k.kek"},
         "is the --new-kek-file of this command"},
        {d / "list",
         {"encode", "--files-from", d / "list", "-d", d / "out", "--kek", kKek},
         "is the --files-from of this command"},
        {d / "theirs.jsonl", {"encode", names[0], "-d", d / "out", "--kek", kKek}, "belongs to another user"},
        {d / "notes.txt",
         {"encode", names[0], "-d", d / "out", "--kek", kKek},
         "is not a report (JSON Lines: its last line is no {...} record)"},
        {d / "open.jsonl",
         {"decode", d / "old.zeph", "-d", d / "out", "--kek", kKek},
         "is not a report (JSON Lines: its last line is no {...} record)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report + " for " + c.args[0]);
        // In one case, out/a1.zeph, the report is an output that has not been made yet. It must
        // still be missing afterwards, while the other files must keep their bytes.
        const bool existed = fs::exists(c.report);
        const Bytes before = Read(c.report);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--report", c.report});
        const Ran r = RunProgram(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "zeph: --report " + c.report + ": " + c.why + "\n");
        EXPECT_EQ(fs::exists(c.report), existed) << "a report made for the refusal is taken away";
        EXPECT_TRUE(Read(c.report) == before);
        // Holds for the whole loop because no case may encode anything; the run that does make
        // out/a0.zeph must therefore come after the loop.
        EXPECT_FALSE(fs::exists(d / "out/a0.zeph")) << "nothing done";
    }
    // A report that ends with a record is appended to.
    const Ran r =
        RunProgram({"encode", names[0], "-d", d / "out", "--report", d / "good.jsonl", "--kek", kKek});
    ASSERT_EQ(r.code, 0) << r.err;
    // The record that was there and the new one.
    EXPECT_EQ(Lines(Str(Read(d / "good.jsonl"))).size(), 2u);
}

// Tells whether a file was left alone. One replaced by a new file renamed over it gets another
// inode, and one rewritten in place gets another time, to the nanosecond, so equality speaks
// against both.
struct Identity {
    ino_t ino;
    time_t mtime;
    long mtimeNs;
    bool operator==(const Identity&) const = default;
};
Identity IdentityOf(const std::string& path)
{
    struct stat st {};
    // A file that cannot be examined gives zeros, which do not equal the identity of a real file,
    // so the comparison in the test fails.
    if (stat(path.c_str(), &st) != 0) return {0, 0, 0};
    return {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// A job run again leaves what is complete, reports it skipped and exits
// 0; an output under another key, of another size or not a Zeph file is a
// failure of its own (the others are still done) unless --force replaces it.
TEST(Batch, SkipExistingLeavesCompleteOutputsAndRefusesOthers)
{
    TempDir d;
    const std::vector<std::string> names = Catalogue(d, "in", 6);
    const std::string report = d / "r.jsonl";
    // The same command is run three times, the last time with --force added, and each run appends
    // six records to the one report.
    std::vector<std::string> encode = {"encode",          "-j",       "3",    "-d",    d / "out",
                                       "--skip-existing", "--report", report, "--kek", kKek};
    encode.insert(encode.end(), names.begin(), names.end());
    ASSERT_EQ(RunProgram(encode).code, 0);
    auto out = [&](int i) { return d / ("out/a" + std::to_string(i) + ".zeph"); };
    std::vector<Identity> before;
    for (int i = 0; i < 6; ++i) before.push_back(IdentityOf(out(i)));

    Ran again = RunProgram(encode);
    ASSERT_EQ(again.code, 0) << again.err;
    // Skipped files are not mentioned on standard error; only the report tells of them.
    EXPECT_EQ(again.err, "");
    std::vector<std::string> records = Lines(Str(Read(report)));
    ASSERT_EQ(records.size(), 12u);
    // Records 0 to 5 are from the first run and 6 to 11 from this one.
    for (size_t i = 6; i < 12; ++i) {
        EXPECT_EQ(Field(records[i], "status"), Quoted("skipped")) << records[i];
        const std::string o = Field(records[i], "output");
        // A skipped record still carries the digest, taken from the output that was already there.
        EXPECT_EQ(Field(records[i], "sha256"), Quoted(Sha256(Read(o.substr(1, o.size() - 2)))));
    }
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(IdentityOf(out(i)) == before[static_cast<size_t>(i)]) << i;

    // Under another key, cut short, not a Zeph file: each refused, named.
    ASSERT_EQ(RunProgram({"encode", names[1], "-o", out(1), "-f", "--kek", "5EC0DE7A12"}).code, 0);
    Bytes cut = Read(out(2));
    // erase, not resize: GCC 12 warns falsely (-Wstringop-overflow) on the
    // resize under ASan.
    cut.erase(cut.end() - 100, cut.end());
    Write(out(2), cut);
    Write(out(3), FromStr("not a Zeph file at all, but long enough for a header"));
    fs::remove(out(4));
    again = RunProgram(encode);
    EXPECT_EQ(again.code, 1);
    // Workers say their failures in any order.
    for (const std::string& line :
         {"zeph: " + out(1) + ": exists and was made under another key (use --force to replace it)\n",
          "zeph: " + out(2) +
              ": exists and is not the size its input encodes to (use --force to replace it)\n",
          "zeph: " + out(3) + ": exists and is not a Zeph file (use --force to replace it)\n"})
        EXPECT_NE(again.err.find(line), std::string::npos) << line << again.err;
    EXPECT_TRUE(fs::exists(out(4))) << "a missing output is made";
    records = Lines(Str(Read(report)));
    // 12 records from the two runs before and six from this one; a refused file gets a record as
    // well.
    ASSERT_EQ(records.size(), 18u);
    int failed = 0;
    // The comparison adds 1 or 0, so this counts the refusals: outputs 1, 2 and 3.
    for (size_t i = 12; i < 18; ++i) failed += Field(records[i], "status") == Quoted("failed");
    EXPECT_EQ(failed, 3);

    // --skip-existing is still in the arguments, so both options apply: complete outputs are
    // skipped and the others replaced.
    encode.push_back("--force");
    again = RunProgram(encode);
    ASSERT_EQ(again.code, 0) << again.err;
    for (int i = 0; i < 6; ++i) {
        const Ran dec = RunProgram({"decode", out(i), "-c", "--kek", kKek});
        ASSERT_EQ(dec.code, 0) << dec.err;
        EXPECT_TRUE(dec.out == Str(Read(names[static_cast<size_t>(i)]))) << i;
    }
    EXPECT_TRUE(IdentityOf(out(0)) == before[0]) << "--force replaces only what is not complete";

    // decode: the size tells a complete output.
    std::vector<std::string> decode = {"decode",          "-r",    d / "out", "-d", d / "back",
                                       "--skip-existing", "--kek", kKek};
    ASSERT_EQ(RunProgram(decode).code, 0);
    const Identity kept = IdentityOf(d / "back/a0.mp3");
    Write(d / "back/a1.mp3", FromStr("short"));
    again = RunProgram(decode);
    EXPECT_EQ(again.code, 1);
    // With a single failure the whole text can be compared. The skipped files count as done, hence
    // 5 of 6.
    EXPECT_EQ(again.err, "zeph: " + d / "back/a1.mp3" +
                             ": exists and is not the size its input decodes to (use --force to replace it)\n"
                             "zeph: 1 of 6 files failed, 5 done\n");
    EXPECT_TRUE(IdentityOf(d / "back/a0.mp3") == kept);
    decode.push_back("-f");
    ASSERT_EQ(RunProgram(decode).code, 0);
    EXPECT_TRUE(Read(d / "back/a1.mp3") == Read(names[1]));
    EXPECT_TRUE(IdentityOf(d / "back/a0.mp3") == kept);
}

// What is there is done only if it is the user's own, no older than its
// input and of the size zeph writes (and for encode opens with the key);
// --verify-existing deciphers and compares in full. Anything else is
// refused, naming the test it failed, and replaced with --force.
TEST(Batch, SkipExistingTrustsOnlyWhatItCanTell)
{
    const std::string newKek = "5EC0DE7A12";
    enum class Do { Encode, Decode };
    struct Paths {
        std::string mp3, zeph, back;
    };
    // Changes one byte without a trace in size or time. The count is from the end, 1 being the
    // last byte, so it must lie between 1 and the file's size. XOR with a value other than zero
    // changes the byte whatever it was.
    auto flipByte = [](const std::string& path, int64_t fromEnd) {
        Bytes b = Read(path);
        b[b.size() - static_cast<size_t>(fromEnd)] ^= 0x55;
        // The time must be read before Write, which sets a new one.
        const auto when = fs::last_write_time(path);
        Write(path, b);
        fs::last_write_time(path, when);
    };
    // The size stays and the content is the same in each run of the test. The time becomes that of
    // the write, so the file is newer than its input and its age is no reason to refuse it.
    auto randomBytes = [](const std::string& path) {
        Bytes b(fs::file_size(path));
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        Write(path, b);
    };
    // rekey makes the Zeph file newer. For encode that file is the output, which stays newer than
    // its input; for decode it is the input, which makes the decoded file too old.
    auto rekey = [&](const Paths& p) {
        ASSERT_EQ(RunProgram({"rekey", p.zeph, "--kek", kKek, "--new-kek", newKek}).code, 0);
    };
    // Needs root's rights, as chown to another user does on Linux. The modification time stays, so
    // the owner is what changes.
    auto plant = [](const std::string& path) { ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0); };
    struct Case {
        const char* name;
        Do command;
        std::function<void(const Paths&)> change;
        std::string option;  // --skip-existing or --verify-existing
        std::string key;
        std::string refusal;  // "" when the output is skipped
    } cases[] = {
        {"an input edited since, to the same size", Do::Encode,
         [&](const Paths& p) {
             flipByte(p.mp3, 1000);
             // flipByte puts the old time back, so the new time must be set after it. Five seconds
             // past the output does not depend on how finely the file system keeps time.
             fs::last_write_time(p.mp3, fs::last_write_time(p.zeph) + std::chrono::seconds(5));
         },
         "--skip-existing", kKek, "exists and is older than its input"},
        {"a Zeph file another user planted", Do::Encode, [&](const Paths& p) { plant(p.zeph); },
         "--skip-existing", kKek, "exists and belongs to another user"},
        {"rekeyed since: newer than its input, and done", Do::Encode, rekey, "--skip-existing", newKek, ""},
        {"verified whole", Do::Encode, [](const Paths&) {}, "--verify-existing", kKek, ""},
        {"a byte changed, same size and time", Do::Encode, [&](const Paths& p) { flipByte(p.zeph, 100); },
         "--verify-existing", kKek, "exists and does not decode to its input"},
        {"random bytes of the right size another user planted", Do::Decode,
         [&](const Paths& p) {
             randomBytes(p.back);
             plant(p.back);
         },
         "--skip-existing", kKek, "exists and belongs to another user"},
        {"its input rekeyed since", Do::Decode, rekey, "--skip-existing", newKek,
         "exists and is older than its input"},
        {"verified whole", Do::Decode, [](const Paths&) {}, "--verify-existing", kKek, ""},
        {"random bytes of the right size", Do::Decode, [&](const Paths& p) { randomBytes(p.back); },
         "--verify-existing", kKek, "exists and is not what its input decodes to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command == Do::Encode ? "encode: " : "decode: ") + c.name);
        // A fresh folder for each case, as the changes would spoil the files for the next one.
        TempDir d;
        const Paths p{d / "a.mp3", d / "a.zeph", d / "back/a.mp3"};
        fs::copy_file(kFixtures + "/sample.mp3", p.mp3);
        // The input is put a minute back, so that the outputs made next are clearly newer and age
        // counts only in the cases that change it.
        fs::last_write_time(p.mp3, fs::last_write_time(p.mp3) - std::chrono::seconds(60));
        ASSERT_EQ(RunProgram({"encode", p.mp3, "--kek", kKek}).code, 0);
        ASSERT_EQ(RunProgram({"decode", p.zeph, "-d", d / "back", "--kek", kKek}).code, 0);
        c.change(p);
        const std::string out = c.command == Do::Encode ? p.zeph : p.back;
        const Bytes before = Read(out);
        // Taken after the change, so it describes the file as the command finds it. Skipped or
        // refused, the output must keep these bytes and this identity.
        const Identity was = IdentityOf(out);
        std::vector<std::string> args = {c.command == Do::Encode ? "encode" : "decode"};
        if (c.command == Do::Encode)
            args.push_back(p.mp3);
        else
            args.insert(args.end(), {p.zeph, "-d", d / "back"});
        args.insert(args.end(), {c.option, "--kek", c.key});
        const Ran r = RunProgram(args);
        EXPECT_TRUE(Read(out) == before);
        EXPECT_TRUE(IdentityOf(out) == was);
        if (c.refusal.empty()) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "zeph: " + out + ": " + c.refusal + " (use --force to replace it)\n");
        // Added to the same arguments, so --force is tried together with the option that refused
        // the file.
        args.push_back("--force");
        const Ran forced = RunProgram(args);
        // Reported without ASSERT, which would leave the test and the remaining cases with it.
        if (forced.code != 0) {
            ADD_FAILURE() << "--force: " << forced.err;
            continue;
        }
        if (c.command == Do::Decode) {
            EXPECT_TRUE(Read(p.back) == Read(p.mp3));
        } else {
            const Ran dec = RunProgram({"decode", p.zeph, "-c", "--kek", c.key});
            EXPECT_TRUE(dec.out == Str(Read(p.mp3)));
        }
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        // Writing into the planted file would keep its owner, so this shows that a new file took
        // its place.
        EXPECT_EQ(st.st_uid, geteuid()) << "replaced by the user's own file";
    }
}

// A failure stops nothing else, unless --fail-fast: then no file is
// started after it.
TEST(Batch, FailFastStartsNothingAfterAFailure)
{
    TempDir d;
    std::vector<std::string> names = Catalogue(d, "in", 4);
    // The missing file goes first, so that with --fail-fast the failure comes before the others
    // are started.
    names.insert(names.begin(), d / "in/missing.mp3");
    std::vector<std::string> args = {"encode", "-d", d / "out", "--kek", kKek};
    args.insert(args.end(), names.begin(), names.end());
    std::vector<std::string> fast = args;
    fast.push_back("--fail-fast");
    // This run must come before the full one, which makes the out/a0.zeph that is expected to be
    // absent here.
    const Ran stopped = RunProgram(fast);
    EXPECT_EQ(stopped.code, 1);
    EXPECT_FALSE(fs::exists(d / "out/a0.zeph"));
    const Ran all = RunProgram(args);
    EXPECT_EQ(all.code, 1);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(d / ("out/a" + std::to_string(i) + ".zeph"))) << i;
}

// Every version change, from and to each kind of key: only the 26 header
// bytes change, the file decodes byte-exact under the new key only, and a
// file the old key does not open is left as it is.
TEST(Batch, RekeyChangesOnlyTheHeader)
{
    TempDir d;
    const std::string kek2 = "5EC0DE7A12";
    ASSERT_EQ(RunProgram({"new-kek", "-o", d / "new.kek"}).code, 0);
    // The key file holds ten digits and a newline; the newline is left off.
    const std::string newKek = Str(Read(d / "new.kek")).substr(0, 10);
    const Ran wrapped = RunProgram({"wrap-key", "--kek", kek2});
    ASSERT_EQ(wrapped.code, 0);
    const std::string wrapped2 = wrapped.out.substr(0, 32);
    const Ran wrappedNew = RunProgram({"wrap-key", "--kek", newKek});
    const std::string wrappedOfNew = wrappedNew.out.substr(0, 32);
    // A key option with its value, and the version expected in the header of a file under that
    // key: 2 for a plain key, 3 for a wrapped one.
    struct Key {
        std::string option, value;
        int version;
    };
    const Key kekOld{"--kek", kek2, 2}, wrappedOld{"--wrapped-key", wrapped2, 3};
    const Key kekNew{"--new-kek", newKek, 2}, wrappedNewKey{"--new-wrapped-key", wrappedOfNew, 3};
    const std::vector<std::string> names = Catalogue(d, "in", 2);
    // The four pairs go from version 2 to 2, 2 to 3, 3 to 3 and 3 to 2. The last must end with the
    // plain new key, as the check after the loop expects a version-2 file.
    for (const auto& [from, to] : {std::pair{kekOld, kekNew}, std::pair{kekOld, wrappedNewKey},
                                   std::pair{wrappedOld, wrappedNewKey}, std::pair{wrappedOld, kekNew}}) {
        SCOPED_TRACE(from.option + " -> " + to.option);
        // The pass before left its files under the new key, so each pass encodes again under the
        // old one.
        fs::remove_all(d / "out");
        ASSERT_EQ(RunProgram({"encode", names[0], names[1], "-d", d / "out", from.option, from.value}).code,
                  0);
        const Bytes before = Read(d / "out/a0.zeph");
        const Ran r = RunProgram({"rekey", d / "out/a0.zeph", d / "out/a1.zeph", "-j", "2",
                                  from.option.substr(0), from.value, to.option, to.value});
        ASSERT_EQ(r.code, 0) << r.err;
        const Bytes after = Read(d / "out/a0.zeph");
        ASSERT_EQ(after.size(), before.size());
        // Byte 9 holds the version, the 16 bytes from 10 to 25 must change with the key, and from
        // byte 26 on the file must be the same.
        EXPECT_EQ(after[9], to.version);
        EXPECT_TRUE(std::equal(before.begin() + 26, before.end(), after.begin() + 26)) << "the body stays";
        EXPECT_FALSE(std::equal(before.begin() + 10, before.begin() + 26, after.begin() + 10));
        // The decode option is the rekey option without "new-": "--new-wrapped-key" loses six
        // characters and gets "--" back in front.
        const std::string decodeKey = to.option.substr(std::string("--new-").size());
        for (int i = 0; i < 2; ++i) {
            const std::string file = d / ("out/a" + std::to_string(i) + ".zeph");
            const Ran dec = RunProgram({"decode", file, "-c", "--" + decodeKey, to.value});
            ASSERT_EQ(dec.code, 0) << dec.err;
            EXPECT_TRUE(dec.out == Str(Read(names[static_cast<size_t>(i)])));
            EXPECT_NE(RunProgram({"decode", file, "-c", from.option, from.value}).code, 0)
                << "the old key is gone";
        }
        // Run again: the old key no longer opens it; --skip-existing leaves it.
        const Ran again =
            RunProgram({"rekey", d / "out/a0.zeph", from.option, from.value, to.option, to.value});
        EXPECT_EQ(again.code, 1);
        EXPECT_TRUE(Read(d / "out/a0.zeph") == after);
        // The old key fails as before, but the file already opens with the new one, so it counts
        // as done and the status is 0.
        const Ran skipped = RunProgram(
            {"rekey", d / "out/a0.zeph", "--skip-existing", from.option, from.value, to.option, to.value});
        EXPECT_EQ(skipped.code, 0) << skipped.err;
    }
    // A wrong old key changes nothing.
    const Bytes kept = Read(d / "out/a0.zeph");
    // Neither key given here is the file's: it has been under newKek since the last pass.
    const Ran wrong = RunProgram({"rekey", d / "out/a0.zeph", "--kek", kKek, "--new-kek", kek2});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(wrong.err,
              "zeph: " + d / "out/a0.zeph" + ": the old key does not open it (a version-2 file)\n");
    EXPECT_TRUE(Read(d / "out/a0.zeph") == kept);
    EXPECT_EQ(Listing(d.path() / "out").size(), 2u) << "no temporary file left";
}

TEST(Batch, NewKekMakesAPrivateKeyFileOnly)
{
    TempDir d;
    // With this mask a file created in the usual way would be 0644, so the 0600 checked below must
    // come from the program. The mask belongs to the whole test process, so the old one is put
    // back at the end.
    const mode_t mask = umask(022);
    const Ran r = RunProgram({"new-kek", "-o", d / "k"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "") << "the key is not printed";
    struct stat st {};
    ASSERT_EQ(stat((d / "k").c_str(), &st), 0);
    // The mask 0777 takes off the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string key = Str(Read(d / "k"));
    ASSERT_EQ(key.size(), 11u);
    // The first character that is no upper-case hexadecimal digit is at index 10, so the ten
    // before it are digits.
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), 10u);
    EXPECT_EQ(key[10], '\n');
    // Never over an existing file, never through a symbolic link.
    EXPECT_EQ(RunProgram({"new-kek", "-o", d / "k"}).code, 1);
    EXPECT_EQ(Str(Read(d / "k")), key);
    fs::create_symlink(d / "planted", d / "link");
    EXPECT_EQ(RunProgram({"new-kek", "-o", d / "link"}).code, 1);
    EXPECT_FALSE(fs::exists(d / "planted"));
    const Ran printed = RunProgram({"new-kek", "-o", "-"});
    EXPECT_EQ(printed.out.size(), 11u);
    // Ten hexadecimal digits are 40 bits, so two random keys are alike about once in 10^12.
    EXPECT_NE(printed.out, key);
    // Without -o there is no default place for the key: a usage error, not a key on the terminal.
    EXPECT_EQ(RunProgram({"new-kek"}).code, 2);
    umask(mask);
}

}  // namespace
}  // namespace zeph::test
