// SPDX-License-Identifier: BSD-2-Clause
// The program as a daily tool, end to end: its command line and help, the
// names of its outputs, the plans it refuses before any work, folders and
// trees, and how it ends on a closed pipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/scratch.h"
#include "support/test_keys.h"

namespace zeph::test {
namespace {

// The clear input behind almost every test here. FolderTreesAndMissingOutputFolders expects its
// exact figures, 79 frames and 33017 bytes (33043 once the 26-byte header is in front), so another
// sample means new strings there.
const std::string kSample = kFixtures + "/sample.mp3";

bool Contains(const std::string& s, const std::string& part)
{
    return s.find(part) != std::string::npos;
}

TEST(Daily, HelpAndVersion)
{
    for (const char* v : {"-V", "--version"}) {
        const Ran r = RunProgram({v});
        EXPECT_EQ(r.code, 0);
        // rfind with position 0 can match only at index 0, so a result of 0 means that the text
        // starts with the part.
        EXPECT_EQ(r.out.rfind("zeph ", 0), 0u) << r.out;
    }
    const Ran top = RunProgram({"--help"});
    EXPECT_EQ(top.code, 0);
    EXPECT_EQ(RunProgram({"help"}).out, top.out);
    EXPECT_EQ(RunProgram({"help", "help"}).out, top.out);
    EXPECT_EQ(RunProgram({"-h"}).out, top.out);
    EXPECT_EQ(top.out.rfind("Usage: zeph COMMAND", 0), 0u) << top.out;
    for (const char* part : {"encode", "decode", "info", "wrap-key", "Exit status", "Examples"})
        EXPECT_TRUE(Contains(top.out, part)) << part;

    // A page that fits a terminal of 80 columns.
    auto ExpectNarrow = [](const std::string& page) {
        // at is the start of a line and nl its newline, so nl - at is the length without the
        // newline, at most 79. For "ab\ncd\n" the lengths are 2 - 0 and 5 - 3. Bytes are counted,
        // not characters, and text after the last newline is not measured.
        for (size_t at = 0, nl; (nl = page.find('\n', at)) != std::string::npos; at = nl + 1)
            EXPECT_LT(nl - at, 80u) << page.substr(at, nl - at);
    };
    ExpectNarrow(top.out);
    for (const char* cmd : {"encode", "decode", "info", "wrap-key"}) {
        SCOPED_TRACE(cmd);
        const Ran r = RunProgram({cmd, "--help"});
        ExpectNarrow(r.out);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(RunProgram({"help", cmd}).out, r.out);
        EXPECT_EQ(RunProgram({cmd, "-h"}).out, r.out);
        EXPECT_EQ(r.out.rfind(std::string("Usage: zeph ") + cmd + " ", 0), 0u) << r.out;
        for (const char* part : {"--kek HEX", "10 hex digits", "Examples:", "Exit status", "-q, --quiet"})
            EXPECT_TRUE(Contains(r.out, part)) << part << "\n" << r.out;
        // Bare type names must not stand in for named arguments, and the usage line must not show
        // a path in front of the program's name.
        for (const char* noise : {"TEXT", "UINT", "Excludes", "REQUIRED", "[Option Group", "/zeph "})
            EXPECT_FALSE(Contains(r.out, noise)) << noise << "\n" << r.out;
        // Each option on one line, its argument named.
        if (std::string(cmd) == "encode") {
            // The two leading spaces and the closing space are part of the match. They pin the
            // short form, the long form and the argument's name together, so renaming FILE or
            // dropping a short form fails here.
            for (const char* line :
                 {"  -o, --output FILE ", "  -d, --dir DIR ", "  -j, --jobs N ", "  -f, --force ",
                  "  -c, --stdout ", "  -r, --recursive ", "  -v, --verbose ", "32 hex digits"})
                EXPECT_TRUE(Contains(r.out, line)) << line;
        }
    }
}

TEST(Daily, RefusesZephInputEvenWithForce)
{
    TempDir d;
    fs::copy_file(kSample, d / "song.mp3");
    ASSERT_EQ(RunProgram({"encode", d / "song.mp3", "--kek", kKek}).code, 0);
    const Bytes zeph = Read(d / "song.zeph");
    // The name says MP3 while the bytes are a Zeph file, so no rule about endings can catch it:
    // the refusal has to come from the content.
    fs::copy_file(d / "song.zeph", d / "disguised.mp3");
    const auto before = Listing(d.path());

    Ran r = RunProgram({"encode", d / "disguised.mp3", "-f", "--kek", kKek});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: " + d / "disguised.mp3" +
                         ": already a Zeph file (decode it, or encode the MP3 it came from)\n");
    // The values are positional, the first being the standard input, so this line depends on the
    // order of the fields in RunOptions.
    r = RunProgram({"encode", "-", "--kek", kKek}, RunOptions{Str(zeph), {}, -1, "", ""});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "") << "nothing of it reaches standard output";
    EXPECT_TRUE(Contains(r.err, "stdin: already a Zeph file")) << r.err;

    // The user's slip of the issue: song.zeph named as a second input.
    r = RunProgram({"encode", d / "song.mp3", d / "song.zeph", "--force", "--kek", kKek});
    // A plan refused by name exits with 2, while the refusals by content above exit with 1. The
    // good song.mp3 in the same command is not encoded either.
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(Contains(r.err, "already ends in .zeph")) << r.err;
    EXPECT_EQ(Listing(d.path()), before);
    // The listing holds only names and sizes. A fresh encoding of song.mp3 would have the same
    // size but another ContentKey, so the bytes must be compared too.
    EXPECT_TRUE(Read(d / "song.zeph") == zeph);
}

TEST(Daily, PlansEveryOutputBeforeAnyWork)
{
    struct Case {
        const char* name;
        // The folder is made anew for each case, after this table is built, so the paths carry a
        // placeholder that the loop below fills in.
        std::vector<std::string> args;  // {D}: the folder
        std::string err;
    };
    // Collisions follow from the naming rule: "a" gains .zeph and "a.mp3" trades its ending for
    // it, so both give a.zeph. In the last case both inputs would decode to sub/x.mp3. Several
    // cases pass --force to show that it does not lift these refusals.
    const Case cases[] = {
        // z.zeph does not exist yet: z's output would be the second input.
        {"own fresh output", {"encode", "{D}/z", "{D}/z.zeph", "--kek", kKek}, "already ends in .zeph"},
        {"two spellings of one output",
         {"encode", "{D}/a", "{D}/./a.mp3", "--force", "--kek", kKek},
         "{D}/./a.mp3: output {D}/./a.zeph would also be written for {D}/a"},
        // b.zeph is a hard link of the input c: a different name, the same file.
        {"output is another input by identity",
         {"encode", "{D}/c", "{D}/b.mp3", "--force", "--kek", kKek},
         "{D}/b.mp3: output {D}/b.zeph is the input {D}/c; nothing done"},
        {"one output through a symlinked folder",
         {"encode", "{D}/x.mp3", "{D}/link/x.mp3", "--kek", kKek},
         "{D}/link/x.mp3: output {D}/link/x.zeph would also be written for {D}/x.mp3"},
        {"-d output is an input",
         {"decode", "{D}/sub/x.zeph", "{D}/x.zeph", "-d", "{D}/sub", "--force", "--kek", kKek},
         "would also be written for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string D = d.path().string();
        for (const char* n : {"z", "a", "a.mp3", "c", "x.mp3"}) fs::copy_file(kSample, d / n);
        // b.mp3 would be encoded to b.zeph, which shares its inode with the input c. Comparing
        // path strings cannot reveal that.
        fs::create_hard_link(d / "c", d / "b.zeph");
        fs::copy_file(kSample, d / "b.mp3");
        fs::create_directory(d / "sub");
        // The link leads back to the folder itself, so link/x.zeph and x.zeph are two paths to one
        // file.
        fs::create_directory_symlink(d.path(), d / "link");
        // These eight bytes are shorter than a Zeph header. Should the program open the file
        // before it has checked its plan, the error would be a different one.
        Write(d / "x.zeph", FromStr("not read"));
        Write(d / "sub/x.zeph", FromStr("not read"));
        const auto before = Listing(d.path());
        std::vector<std::string> args;
        for (std::string a : c.args) {
            for (size_t at; (at = a.find("{D}")) != std::string::npos;) a.replace(at, 3, D);
            args.push_back(a);
        }
        std::string want = c.err;
        // Repeats until no placeholder is left, as one message may hold several: the one for two
        // spellings has three.
        for (size_t at; (at = want.find("{D}")) != std::string::npos;) want.replace(at, 3, D);
        const Ran r = RunProgram(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(Contains(r.err, want)) << r.err;
        EXPECT_EQ(Listing(d.path()), before);
        // Writing in place through the hard link b.zeph would have changed c as well.
        EXPECT_TRUE(Read(d / "c") == Read(kSample));
    }
}

TEST(Daily, NamesRoundTripAndKeepTheModificationTime)
{
    TempDir d;
    // Only the lower-case .mp3 is replaced, and decoding puts it back. Other endings stay under
    // .zeph, so UPPER.MP3 and clip.mp2 return with their exact spelling.
    const std::pair<const char*, const char*> names[] = {
        {"a.mp3", "a.zeph"}, {"UPPER.MP3", "UPPER.MP3.zeph"}, {"clip.mp2", "clip.mp2.zeph"}};
    std::vector<std::string> args = {"encode"};
    for (const auto& [clear, zeph] : names) {
        fs::copy_file(kSample, d / clear);
        // The first entry is the access time, left as it is, and the second the modification time.
        // Its odd nanoseconds show whether encoding keeps the full precision or just whole
        // seconds.
        const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, (d / clear).c_str(), times, 0), 0);
        args.push_back(d / clear);
    }
    args.insert(args.end(), {"-q", "-j", "2", "--kek", kKek});
    Ran r = RunProgram(args);
    ASSERT_EQ(r.code, 0) << r.err;
    fs::create_directory(d / "back");
    args = {"decode", "-d", d / "back", "--kek", kKek};
    for (const auto& [clear, zeph] : names) {
        struct stat st {};
        ASSERT_EQ(stat((d / zeph).c_str(), &st), 0) << zeph;
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << zeph;
        EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << zeph;
        args.push_back(d / zeph);
    }
    r = RunProgram(args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& [clear, zeph] : names) {
        EXPECT_TRUE(Read(d / (std::string("back/") + clear)) == Read(kSample)) << clear;
        struct stat st {};
        ASSERT_EQ(stat((d / (std::string("back/") + clear)).c_str(), &st), 0);
        // The time has passed through two copies by now, from the clear file to the .zeph file and
        // from there to the decoded one.
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << clear;
    }
}

TEST(Daily, FolderTreesAndMissingOutputFolders)
{
    TempDir d;
    fs::create_directories(d / "music/rock/old");
    fs::copy_file(kSample, d / "music/a.mp3");
    fs::copy_file(kSample, d / "music/rock/B.MP3");
    fs::copy_file(kSample, d / "music/rock/old/c.mp3");
    Write(d / "music/rock/notes.txt", FromStr("not audio"));
    fs::copy_file(kSample, d / "elsewhere.mp3");
    fs::create_symlink(d / "elsewhere.mp3", d / "music/link.mp3");
    fs::create_directory_symlink(d / "music/rock", d / "music/loop");

    // Neither out nor out/new exists yet, so the program has to make both levels.
    Ran r = RunProgram({"encode", "-r", d / "music", "-d", d / "out/new", "-q", "--kek", kKek});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::map<std::string, uintmax_t> made = Listing(d.path() / "out/new");
    std::vector<std::string> names;
    for (const auto& [name, size] : made) names.push_back(name);
    // The tree below music is rebuilt without music itself. Neither link.mp3 nor loop shows up, so
    // symbolic links met in the walk are not followed, and notes.txt is passed over. The map sorts
    // by byte value, which puts B before old.
    EXPECT_EQ(names,
              (std::vector<std::string>{"a.zeph", "rock", "rock/B.MP3.zeph", "rock/old", "rock/old/c.zeph"}));

    // Decoding takes the .zeph files of the tree, in any case, and -v says
    // what was done with each.
    fs::rename(d / "out/new/a.zeph", d / "out/new/A.ZEPH");
    r = RunProgram({"decode", "--recursive", d / "out/new", "-d", d / "back", "-v", "-j2", "--kek", kKek});
    ASSERT_EQ(r.code, 0) << r.err;
    // The ending is recognised as .ZEPH too, while the rest of the name keeps its case: A.ZEPH
    // becomes A.mp3.
    EXPECT_TRUE(Read(d / "back/A.mp3") == Read(kSample));
    EXPECT_TRUE(Read(d / "back/rock/B.MP3") == Read(kSample));
    EXPECT_TRUE(Read(d / "back/rock/old/c.mp3") == Read(kSample));
    // The 79 frames are 78 of audio and the Info frame, and 33043 - 26 = 33017. The match stops
    // after "out, ", so whatever follows is left open.
    EXPECT_TRUE(Contains(r.err, "zeph: " + d / "out/new/rock/old/c.zeph" + " -> " +
                                    d / "back/rock/old/c.mp3" +
                                    ": 79 frames deciphered, 33043 bytes in, 33017 out, "))
        << r.err;
    r = RunProgram({"encode", kSample, "-o", d / "v.zeph", "-v", "--kek", kKek});
    EXPECT_TRUE(
        Contains(r.err, " -> " + d / "v.zeph" + ": 79 frames enciphered, 33017 bytes in, 33043 out, "))
        << r.err;

    // A tree with nothing to take.
    fs::create_directory(d / "empty");
    r = RunProgram({"encode", "-r", d / "empty", "--kek", kKek});
    // Finding no file counts as a failure, not as success with nothing done.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: " + d / "empty" + ": no file to take in the folders named\n");

    // One message when the folder cannot be made.
    Write(d / "file", FromStr("x"));
    // A path below a regular file cannot be made, even by root, so this does not hinge on
    // permissions. With two inputs, the exact comparison also rules out a message for each file or
    // a closing summary.
    r = RunProgram({"encode", kSample, d / "elsewhere.mp3", "-d", d / "file/sub", "--kek", kKek});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: " + d / "file/sub" + ": cannot make the folder: Not a directory\n");
}

TEST(Daily, StandardOutputOption)
{
    TempDir d;
    ASSERT_EQ(RunProgram({"encode", kSample, "-o", d / "s.zeph", "--kek", kKek}).code, 0);
    const Ran r = RunProgram({"decode", "-c", d / "s.zeph", "--kek", kKek});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(FromStr(r.out) == Read(kSample));
    // Only s.zeph is there: with -c no s.mp3 appears beside the input.
    EXPECT_EQ(Listing(d.path()).size(), 1u);
}

// Standard output a pipe whose reader has gone: the program ends as SIGPIPE
// ends it, with nothing said, even when its parent ignored SIGPIPE.
TEST(Daily, ClosedPipeEndsQuietly)
{
    TempDir d;
    ASSERT_EQ(RunProgram({"encode", kSample, "-o", d / "s.zeph", "--kek", kKek}).code, 0);
    // One command writes decoded data and the other its help text, so both kinds of output are
    // tried on the dead pipe.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"decode", d / "s.zeph", "-c", "--kek", kKek},
          std::vector<std::string>{"--help"}}) {
        SCOPED_TRACE(args[0]);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        // Closed before the fork, so no process ever holds a reading end and the outcome does not
        // depend on timing.
        close(out[0]);
        const std::string errFile = d / "err";
        // An ignored signal stays ignored across fork and exec, so the program has to restore the
        // default action itself to die of it. The setting also remains in this test process
        // afterwards.
        signal(SIGPIPE, SIG_IGN);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out[1], 1);
            dup2(err, 2);
            // The child has no code of its own after this, so the call must not return.
            ExecProgram(args);
        }
        close(out[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        // The process must really be killed by the signal. An ordinary exit with 141, the number a
        // shell would show for it (128 + 13), does not pass.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
        EXPECT_EQ(Str(Read(errFile)), "");
    }
}

}  // namespace
}  // namespace zeph::test
