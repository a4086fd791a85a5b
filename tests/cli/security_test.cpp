// SPDX-License-Identifier: BSD-2-Clause
// The zeph program in a folder others write in: a planted or swapped name
// never diverts its output, FIFOs, devices and terminals are written only
// as the rules allow, outputs are no more readable than their inputs, and a
// signal at any step leaves no temporary file.
#include <pty.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/case_tables.h"
#include "support/program_checks.h"
#include "support/run_program.h"
#include "support/spawn.h"
#include "support/test_keys.h"

namespace zeph::test {
namespace {

// Finding 1: a symbolic link under the output name is never followed, and
// a FIFO swapped for a link between examining and opening is not written.
TEST(Shared, PlantedLinkIsNeverFollowed)
{
    Shared s;
    Put(s.f / "notes.txt", "the victim's notes\n", 0600);
    struct Case {
        const char* name;
        std::string linkTo;
    } cases[] = {{"to a device", "/dev/null"}, {"to a file", s.f / "notes.txt"}, {"dangling", s.f / "none"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.Plant("song.zeph", c.linkTo);
        const Ran r = RunProgram({"encode", kSample, "-o", s / "song.zeph", "--kek", kKek});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "zeph: " + s / "song.zeph" +
                             ": already exists as a symbolic link (--force replaces the link itself)\n");
        EXPECT_EQ(Text(s.f / "notes.txt"), "the victim's notes\n");
        EXPECT_FALSE(fs::exists(s.f / "none"));
        fs::remove(s / "song.zeph");
    }
}

// A folder on the output's path that another user planted as a link in a
// shared folder is not followed; one's own link is.
TEST(Shared, PlantedFolderLinkIsNotFollowed)
{
    Shared s;
    fs::create_directory(s.f / "victim");
    s.Plant("out", s.f / "victim");
    Ran r = RunProgram({"encode", kSample, "-d", s / "out", "--kek", kKek});
    EXPECT_EQ(r.code, 1);
    // The folder of -d is opened once, when the batch is planned.
    EXPECT_EQ(r.err, "zeph: " + s / "out" + ": " + s / "out" +
                         " is a symbolic link that another user made in a shared folder; not followed\n");
    EXPECT_TRUE(fs::is_empty(s.f / "victim"));
    ASSERT_EQ(symlink((s.f / "victim").c_str(), (s / "mine").c_str()), 0);
    r = RunProgram({"encode", kSample, "-d", s / "mine", "--kek", kKek});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(IsZeph(s.f / "victim/sample.zeph"));
}

TEST(Shared, NameSwappedWhileOpeningIsNotWritten)
{
    Shared s;
    Put(s.f / "notes.txt", "the victim's notes\n", 0600);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> swap;
        std::string message;
    } cases[] = {
        {"for a link", [&](const std::string& p) { fs::remove(p), s.Plant("song.zeph", s.f / "notes.txt"); },
         "output replaced by a link while opened"},
        {"for a file", [&](const std::string& p) { Put(p + ".new", "x"), fs::rename(p + ".new", p); },
         "output replaced while opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.PlantFifo("song.zeph");
        SpawnOptions o;
        o.env = {"ZEPH_TEST_STOP_AT=output-examined"};
        const Spawned z = Spawn({"encode", kSample, "-o", s / "song.zeph", "--kek", kKek}, o);
        ASSERT_TRUE(WaitStopped(z));
        c.swap(s / "song.zeph");
        const Ran r = Finish(z);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, CaseMessage("encode", c.message, {{"out", s / "song.zeph"}}));
        EXPECT_EQ(Text(s.f / "notes.txt"), "the victim's notes\n");
        fs::remove(s / "song.zeph");
    }
}

// Finding 2: a FIFO is written only when named with -o; one under a derived
// name is refused without being opened (so nothing waits for a reader).
TEST(Shared, FifoOnlyWhenNamed)
{
    Shared s;
    fs::copy_file(kSample, s / "v.mp3");
    s.PlantFifo("v.zeph");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"encode", s / "v.mp3", "--kek", kKek},
          std::vector<std::string>{"encode", s / "v.mp3", "-d", s.dir, "--kek", kKek}}) {
        const Ran r = RunProgram(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("v.zeph: is a FIFO; zeph writes into one only when it is named with -o\n"),
                  std::string::npos)
            << r.err;
    }
    // Named with -o, it is written in place for its reader.
    const pid_t reader = fork();
    if (reader == 0) {
        const int in = open((s / "v.zeph").c_str(), O_RDONLY);
        const int out = open((s.f / "got").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char buf[65536];
        for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
            if (write(out, buf, static_cast<size_t>(n)) != n) _exit(1);
        _exit(0);
    }
    const Ran r = RunProgram({"encode", kSample, "-o", s / "v.zeph", "--kek", kKek});
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(IsZeph(s.f / "got"));
}

// A FIFO planted as the report is refused at once, with no reader (an
// open that waited for one would never end) and with one, which gets
// nothing. The program runs under an alarm, so that a wait fails the test
// instead of holding up the suite.
TEST(Shared, ReportFifoIsRefusedWithoutWaiting)
{
    Shared s;
    fs::copy_file(kSample, s / "v.mp3");
    s.PlantFifo("report.jsonl");
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a reader holds it open" : "no reader");
        const int held = reader ? open((s / "report.jsonl").c_str(), O_RDONLY | O_NONBLOCK) : -1;
        SpawnOptions o;
        o.setup = [] { alarm(30); };
        const Ran r =
            Finish(Spawn({"encode", s / "v.mp3", "--report", s / "report.jsonl", "--kek", kKek}, o));
        EXPECT_EQ(r.code, 2) << "128 + 14: it waited for a reader until the alarm";
        EXPECT_EQ(r.err, CaseMessage("encode", "a FIFO as the report", {{"report", s / "report.jsonl"}}));
        EXPECT_FALSE(fs::exists(s / "v.zeph")) << "nothing done";
        if (held >= 0) {
            char got = 0;
            EXPECT_LE(read(held, &got, 1), 0) << "nothing written";
            close(held);
        }
    }
}

// Finding 2 (and the daily-tool refusal): binary output never goes to a
// terminal, named or not, and a terminal as standard input is refused.
TEST(Shared, TerminalsAreRefused)
{
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    Folder f;
    ASSERT_EQ(RunProgram({"encode", kSample, "-o", f / "a.zeph", "--kek", kKek}).code, 0);
    const std::string out = "binary data is not written to a terminal (redirect it, or give -o FILE)";
    const std::string in = "is a terminal; zeph reads binary data (give a file, or redirect standard input)";
    struct Case {
        std::vector<std::string> args;
        bool ttyIn, ttyOut;
        std::string message;
    } cases[] = {
        {{"encode", kSample, "-o", "-", "--kek", kKek}, false, true, "zeph: stdout: " + out},
        {{"encode", kSample, "-o", name, "--kek", kKek},
         false,
         false,
         std::string("zeph: ") + name + ": " + out},
        {{"encode", kSample, "-o", "/dev/stdout", "--kek", kKek}, false, true, "zeph: /dev/stdout: " + out},
        {{"decode", f / "a.zeph", "-o", "-", "--kek", kKek}, false, true, "zeph: stdout: " + out},
        {{"encode", "-", "-o", f / "b.zeph", "--kek", kKek}, true, false, "zeph: stdin: " + in},
        {{"decode", "-", "-o", f / "b.mp3", "--kek", kKek}, true, false, "zeph: stdin: " + in},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[3]);
        SpawnOptions o;
        if (c.ttyIn) o.in = slave;
        if (c.ttyOut) o.out = slave;
        const Ran r = Finish(Spawn(c.args, o));
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.message + "\n");
    }
    EXPECT_FALSE(fs::exists(f / "b.zeph"));
    close(master);
    close(slave);
}

// Finding 3: /dev/stdout and /dev/fd/N are standard output, and nothing
// under /dev is replaced, even as root with --force (in a private mount
// namespace with a /dev of its own, so that a fault cannot harm the
// machine's).
TEST(Shared, DevStdoutIsStandardOutputAndDevIsLeftAlone)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /dev";
    Folder f;
    const auto privateDev = [] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/dev", "tmpfs", 0, nullptr) != 0 ||
            symlink("/proc/self/fd/1", "/dev/stdout") != 0 || symlink("/proc/self/fd", "/dev/fd") != 0 ||
            close(open("/dev/plain", O_CREAT | O_WRONLY, 0644)) != 0)
            _exit(77);
    };
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    } cases[] = {
        {{"encode", kSample, "-o", "/dev/stdout", "--force", "--kek", kKek}, 0, ""},
        {{"encode", kSample, "-o", "/dev/fd/1", "--force", "--kek", kKek}, 0, ""},
        {{"encode", kSample, "-o", "/dev/plain", "--force", "--kek", kKek},
         1,
         CaseMessage("encode", "a file under /dev is not replaced", {{"out", "/dev/plain"}})},
        {{"encode", kSample, "-o", "/dev/new.zeph", "--kek", kKek},
         1,
         CaseMessage("encode", "no file is made under /dev", {{"out", "/dev/new.zeph"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[3]);
        Put(f / "out", "");
        SpawnOptions o;
        o.out = open((f / "out").c_str(), O_WRONLY);
        o.setup = privateDev;
        // The program reports what it finds under /dev afterwards too.
        const Ran r = Finish(Spawn(c.args, o));
        close(o.out);
        if (r.code == 77) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(IsZeph(f / "out"), c.code == 0);
    }
}

// Finding 3: with --force a link under the output name is replaced, never
// followed.
TEST(Shared, ForceReplacesTheLinkItself)
{
    Folder f;
    Put(f / "notes.txt", "keep\n", 0600);
    ASSERT_EQ(symlink((f / "notes.txt").c_str(), (f / "song.zeph").c_str()), 0);
    ASSERT_EQ(symlink((f / "gone").c_str(), (f / "dangling.zeph").c_str()), 0);
    for (const std::string name : {"song.zeph", "dangling.zeph"}) {
        const Ran r = RunProgram({"encode", kSample, "-o", f / name, "--force", "--kek", kKek});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(fs::is_symlink(f / name));
        EXPECT_TRUE(IsZeph(f / name));
    }
    EXPECT_EQ(Text(f / "notes.txt"), "keep\n");
    EXPECT_FALSE(fs::exists(f / "gone"));
}

// Finding 5: outputs are no more readable than their inputs.
TEST(Shared, OutputsTakeTheInputsPermissions)
{
    Folder f;
    fs::copy_file(kSample, f / "p.mp3");
    chmod((f / "p.mp3").c_str(), 0600);
    fs::copy_file(kSample, f / "o.mp3");
    chmod((f / "o.mp3").c_str(), 0644);
    ASSERT_EQ(RunProgram({"encode", f / "p.mp3", "--kek", kKek}).code, 0);
    EXPECT_EQ(ModeOf(f / "p.zeph"), 0600u);
    // decode as well
    ASSERT_EQ(RunProgram({"decode", f / "p.zeph", "-o", f / "back.mp3", "--kek", kKek}).code, 0);
    EXPECT_EQ(ModeOf(f / "back.mp3"), 0600u);
    // A replaced file keeps no wider bits than it had.
    Put(f / "o.zeph", "old", 0600);
    ASSERT_EQ(RunProgram({"encode", f / "o.mp3", "--force", "--kek", kKek}).code, 0);
    EXPECT_EQ(ModeOf(f / "o.zeph"), 0600u);
    // From standard input: 0666 less the umask.
    const mode_t mask = umask(022);
    RunOptions in;
    in.input = Text(kSample);
    ASSERT_EQ(RunProgram({"encode", "-", "-o", f / "s.zeph", "--kek", kKek}, in).code, 0);
    umask(mask);
    EXPECT_EQ(ModeOf(f / "s.zeph"), 0644u);
}

// Finding 6: any name the folder takes can be replaced, and what can be
// refused before reading is refused before reading (the input here is not
// audio, so a refusal after reading would say so instead).
TEST(Shared, LongNamesAndEarlyRefusals)
{
    Folder f;
    const std::string longName = std::string(250, 'n') + ".zeph";
    Put(f / longName, "old");
    Ran r = RunProgram({"encode", kSample, "-o", f / longName, "--force", "--kek", kKek});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(IsZeph(f / longName));
    EXPECT_TRUE(Temporaries(f.str()).empty());

    Put(f / "text.mp3", "not audio at all\n");
    ASSERT_EQ(symlink((f / "gone").c_str(), (f / "text.zeph").c_str()), 0);
    r = RunProgram({"encode", f / "text.mp3", "--kek", kKek});
    EXPECT_EQ(r.err, "zeph: " + f / "text.zeph" +
                         ": already exists as a symbolic link (--force replaces the link itself)\n");
    Put(f / "exists.mp3", "old");
    RunOptions in;
    in.input = "not a zeph file";
    r = RunProgram({"decode", "-", "-o", f / "exists.mp3", "--kek", kKek}, in);
    EXPECT_EQ(r.err, "zeph: " + f / "exists.mp3" + ": already exists (use --force to replace it)\n");
}

// Finding 7: a caught signal between linking the temporary file and
// renaming it over the old one leaves nothing (both roads); SIGKILL there
// leaves the temporary file, which a later run in the folder removes, but
// never a live one or another user's.
TEST(Shared, SignalsAtTheLastStep)
{
    for (const bool visible : {false, true}) {
        SCOPED_TRACE(visible ? "visible temporary" : "unnamed temporary");
        Folder f;
        Put(f / "a.zeph", "old");
        SpawnOptions o;
        o.env = {"ZEPH_TEST_STOP_AT=replace-linked"};
        if (visible) o.env.push_back("ZEPH_NO_TMPFILE=1");
        const std::vector<std::string> args = {"encode",  kSample, "-o", f / "a.zeph",
                                               "--force", "--kek", kKek};
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
            const Spawned z = Spawn(args, o);
            ASSERT_TRUE(WaitStopped(z));
            EXPECT_EQ(Temporaries(f.str()).size(), 1u);
            EXPECT_EQ(Finish(z, sig).code, 128 + sig);
            EXPECT_TRUE(Temporaries(f.str()).empty());
            EXPECT_EQ(Text(f / "a.zeph"), "old");
        }
        const Spawned killed = Spawn(args, o);
        ASSERT_TRUE(WaitStopped(killed));
        EXPECT_EQ(Finish(killed, SIGKILL).code, 128 + SIGKILL);
        const std::vector<std::string> stale = Temporaries(f.str());
        ASSERT_EQ(stale.size(), 1u);
        // Someone else's file of the same pattern stays.
        Put(f / ".zeph-tmp-0123456789", "not mine");
        ASSERT_EQ(chown((f / ".zeph-tmp-0123456789").c_str(), kNobody, kNobody), 0);
        // A later run writing into the folder removes the stale one, while
        // a live one (its writer stopped at the last step) stays.
        Put(f / "b.zeph", "old");
        const Spawned live = Spawn({"encode", kSample, "-o", f / "b.zeph", "--force", "--kek", kKek}, o);
        ASSERT_TRUE(WaitStopped(live));
        std::vector<std::string> left = Temporaries(f.str());
        EXPECT_EQ(left.size(), 2u);
        EXPECT_EQ(std::count(left.begin(), left.end(), stale[0]), 0);
        EXPECT_EQ(std::count(left.begin(), left.end(), ".zeph-tmp-0123456789"), 1);
        Ran r = RunProgram({"encode", kSample, "-o", f / "c.zeph", "--kek", kKek});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Temporaries(f.str()), left);
        r = Finish(live);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(IsZeph(f / "b.zeph"));
    }
}

// Finding 9: keys from a file, the environment or a prompt; an option
// beats the environment; two key options, or both variables, are refused.
TEST(Keys, FromFilesTheEnvironmentAndAPrompt)
{
    Folder f;
    Put(f / "kek", kKek + "\n", 0600);
    Put(f / "kek-crlf", kKek + "\r\nignored\n", 0600);
    Put(f / "wrapped", WrappedKek() + "\n", 0600);
    Put(f / "open", kKek + "\n", 0644);
    const std::string wrong = "0000000000";
    struct Case {
        const char* name;
        std::vector<std::string> args, env;
        int code;
        std::string err;
    } cases[] = {
        {"kek file", {"--kek-file", f / "kek"}, {}, 0, ""},
        {"kek file with CR LF", {"--kek-file", f / "kek-crlf"}, {}, 0, ""},
        {"wrapped key file", {"--wrapped-key-file", f / "wrapped"}, {}, 0, ""},
        {"kek file others read",
         {"--kek-file", f / "open"},
         {},
         0,
         "zeph: warning: " + f / "open" + ": other users may read this key file (chmod 600 it)\n"},
        {"ZEPH_KEK", {}, {"ZEPH_KEK=" + kKek}, 0, ""},
        {"ZEPH_WRAPPED_KEY", {}, {"ZEPH_WRAPPED_KEY=" + WrappedKek()}, 0, ""},
        {"option beats environment", {"--kek", kKek}, {"ZEPH_KEK=" + wrong}, 0, ""},
        {"file beats environment", {"--kek-file", f / "kek"}, {"ZEPH_WRAPPED_KEY=" + WrappedKek()}, 0, ""},
        {"two options",
         {"--kek", kKek, "--kek-file", f / "kek"},
         {},
         2,
         "zeph: give only one key option (--kek, --kek-file, --wrapped-key or --wrapped-key-file)\n"},
        {"both variables",
         {},
         {"ZEPH_KEK=" + kKek, "ZEPH_WRAPPED_KEY=" + WrappedKek()},
         2,
         "zeph: ZEPH_KEK and ZEPH_WRAPPED_KEY are both set: set only one\n"},
        {"bad key in a file",
         {"--kek-file", f / "wrapped"},
         {},
         2,
         "zeph: " + f / "wrapped" + ": needs exactly 10 hex digits, got 32\n"},
        {"missing file",
         {"--kek-file", f / "none"},
         {},
         1,
         "zeph: " + f / "none" + ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(f / "out.zeph");
        std::vector<std::string> args = {"encode", kSample, "-o", f / "out.zeph"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions o;
        o.env = c.env;
        const Ran r = RunProgram(args, o);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        if (c.code == 0) {
            EXPECT_TRUE(DecodesWith(f / "out.zeph", kKek));
        }
    }
}

// A key file another user made is refused, whichever key it is read for,
// also through a link of one's own: it may hold that user's key, planted
// for this one to encode under. A file of one's own, or of root, is taken.
TEST(Keys, KeyFilesOfOtherUsersAreRefused)
{
    Shared s;
    ASSERT_EQ(RunProgram({"encode", kSample, "-o", s.f / "v2.zeph", "--kek", kKek}).code, 0);
    fs::copy_file(s.f / "v2.zeph", s.f / "r.zeph");
    // Keys of nobody's own, left in the shared folder.
    const std::string theirs = "0BADC0FFEE";
    Put(s / "kek", theirs + "\n", 0600);
    Put(s / "wrapped", WrappedKek(kNewKek) + "\n", 0600);
    for (const char* name : {"kek", "wrapped"}) ASSERT_EQ(chown((s / name).c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(symlink((s / "kek").c_str(), (s.f / "mine").c_str()), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string file;
    } cases[] = {
        {"encode --kek-file", {"encode", kSample, "-o", s.f / "a.zeph", "--kek-file", s / "kek"}, s / "kek"},
        {"encode --wrapped-key-file",
         {"encode", kSample, "-o", s.f / "b.zeph", "--wrapped-key-file", s / "wrapped"},
         s / "wrapped"},
        {"decode --kek-file",
         {"decode", s.f / "v2.zeph", "-o", s.f / "c.mp3", "--kek-file", s / "kek"},
         s / "kek"},
        {"info --kek-file", {"info", s.f / "v2.zeph", "--kek-file", s / "kek"}, s / "kek"},
        {"wrap-key --kek-file", {"wrap-key", "--kek-file", s / "kek"}, s / "kek"},
        {"rekey --new-kek-file",
         {"rekey", s.f / "r.zeph", "--kek", kKek, "--new-kek-file", s / "kek"},
         s / "kek"},
        {"rekey --new-wrapped-key-file",
         {"rekey", s.f / "r.zeph", "--kek", kKek, "--new-wrapped-key-file", s / "wrapped"},
         s / "wrapped"},
        {"a link of one's own",
         {"encode", kSample, "-o", s.f / "d.zeph", "--kek-file", s.f / "mine"},
         s.f / "mine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran r = RunProgram(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "zeph: " + c.file +
                             ": is owned by another user (uid 65534); a key file must be your own\n");
        EXPECT_EQ(r.out, "");
    }
    for (const char* made : {"a.zeph", "b.zeph", "c.mp3", "d.zeph"})
        EXPECT_FALSE(fs::exists(s.f / made)) << made;
    EXPECT_EQ(Text(s.f / "r.zeph"), Text(s.f / "v2.zeph"));
}

TEST(Keys, PromptWithoutEchoOnlyWhereAKeyIsNeeded)
{
    Folder f;
    Ran r = OnTerminalTyping({"encode", kSample, "-o", f / "a.zeph", "--quiet"}, kKek + "\n", true);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("zeph: key-encryption key (10 hex digits): "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kKek), std::string::npos) << "the key was echoed: " << r.err;
    EXPECT_TRUE(DecodesWith(f / "a.zeph", kKek));
    r = OnTerminalTyping({"decode", f / "a.zeph", "-o", f / "a.mp3", "--quiet"}, kKek + "\n", true);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Text(f / "a.mp3"), Text(kSample));
    // Ctrl-C at the prompt leaves the terminal echoing again.
    {
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) ExecProgram({"encode", kSample, "-o", f / "b.zeph"});
        std::string seen;
        char buf[512];
        for (ssize_t n;
             seen.find("digits): ") == std::string::npos && (n = read(master, buf, sizeof buf)) > 0;)
            seen.append(buf, static_cast<size_t>(n));
        ASSERT_EQ(write(master, "\x03", 1), 1);  // the terminal's interrupt character
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        termios now{};
        ASSERT_EQ(tcgetattr(master, &now), 0);
        EXPECT_NE(now.c_lflag & ECHO, 0u);
        close(master);
        EXPECT_FALSE(fs::exists(f / "b.zeph"));
    }
    // info works without a key and never asks.
    r = OnTerminalTyping({"info", f / "a.zeph"}, "", false);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("digits): "), std::string::npos) << r.err;
}

// A name that would set the window title and clear the screen stands
// escaped on the progress line, as in every message.
TEST(Untrusted, ProgressLineEscapesTheName)
{
    Folder f;
    const std::string name = f / "t\x1b]0;title\x07\x1b[2J.mp3";
    fs::copy_file(kSample, name);
    const Ran r = OnTerminalTyping({"encode", name, "-o", f / "out.zeph", "--kek", kKek}, "", false);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("\x1b]0;"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\x1b[2J"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("t\\x1b]0;title\\x07\\x1b[2J.mp3: "), std::string::npos) << r.err;
    EXPECT_TRUE(IsZeph(f / "out.zeph"));
}

// Finding 12: untrusted bytes never reach the terminal raw, and info names
// a header that does not fit its version (a warning: such files may be
// stored somewhere).
TEST(Untrusted, ControlCharactersAreEscaped)
{
    Folder f;
    // A name that would forge a message line and clear the screen.
    const std::string forged = f / "a\nzeph: all went well\x1b[2J\xc2\x9b.mp3";
    fs::copy_file(kSample, forged);
    Ran r = RunProgram({"encode", forged, "-o", f / "exists.zeph", "--kek", kKek});
    ASSERT_EQ(r.code, 0) << r.err;
    r = RunProgram({"encode", forged, "-o", f / "exists.zeph", "--kek", kKek});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: " + f / "exists.zeph" + ": already exists (use --force to replace it)\n");
    r = RunProgram({"decode", forged, "--kek", kKek});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a\\nzeph: all went well\\x1b[2J\\xc2\\x9b.mp3"), std::string::npos) << r.err;

    const std::string good = Text(f / "exists.zeph");
    struct Case {
        const char* name;
        std::string tag;
        char byte8, version;
        std::string shown, warning;
    } cases[] = {
        {"escape in the tag", "\x1b[2J", 0, 2, "host tag \\x1b[2J",
         "the header's host tag '\\x1b[2J' is not the tag of version 2 (ZORA)"},
        {"tag of the other version", "VERI", 0, 2, "host tag VERI",
         "the header's host tag 'VERI' is not the tag of version 2 (ZORA)"},
        {"byte 8", "ZORA", 7, 2, "host tag ZORA", "the header's byte 8 is 7, not 0"},
        {"as made", "ZORA", 0, 2, "host tag ZORA", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        bytes.replace(4, 4, c.tag);
        bytes[8] = c.byte8;
        bytes[9] = c.version;
        Put(f / "odd.zeph", bytes);
        r = RunProgram({"info", f / "odd.zeph"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
        EXPECT_EQ(r.err,
                  c.warning.empty() ? "" : "zeph: warning: " + f / "odd.zeph" + ": " + c.warning + "\n");
    }
}

// The sweep of stale temporaries takes only what the program left: names
// of its exact form that carry its mark. A user's or an input's name with
// the prefix, and the output made from such an input, all stay; an output
// is never given a name of that form.
TEST(Shared, SweepTakesOnlyTheProgramsOwnTemporaries)
{
    for (const bool visible : {false, true}) {
        SCOPED_TRACE(visible ? "visible temporary" : "unnamed temporary");
        Folder f;
        RunOptions o;
        if (visible) o.env = {"ZEPH_NO_TMPFILE=1"};
        fs::copy_file(kSample, f / ".zeph-tmp-song1.mp3");
        fs::copy_file(kSample, f / "b.mp3");
        Put(f / ".zeph-tmp-notes1.txt", "notes\n");
        Put(f / ".zeph-tmp-abcdefghij", "a file of the temporaries' own form, made by hand\n");
        Ran r = RunProgram(
            {"encode", "-j", "2", "--quiet", f / ".zeph-tmp-song1.mp3", f / "b.mp3", "--kek", kKek}, o);
        ASSERT_EQ(r.code, 0) << r.err;
        fs::copy_file(kSample, f / "c.mp3");
        r = RunProgram({"encode", f / "c.mp3", "--kek", kKek}, o);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(DecodesWith(f / ".zeph-tmp-song1.zeph", kKek));
        EXPECT_TRUE(DecodesWith(f / "b.zeph", kKek));
        EXPECT_EQ(Text(f / ".zeph-tmp-notes1.txt"), "notes\n");
        EXPECT_TRUE(fs::exists(f / ".zeph-tmp-abcdefghij"));
        EXPECT_TRUE(fs::exists(f / ".zeph-tmp-song1.mp3"));

        r = RunProgram({"encode", kSample, "-o", f / ".zeph-tmp-0123456789", "--kek", kKek}, o);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err,
                  "zeph: " + f / ".zeph-tmp-0123456789" +
                      ": has the form of zeph's temporary names (.zeph-tmp- and ten letters or digits); "
                      "choose another name\n");
        EXPECT_FALSE(fs::exists(f / ".zeph-tmp-0123456789"));
    }
}

// rekey puts its file in place only in exchange for the file it read: a
// newer version put under the name meanwhile stays (both roads).
TEST(Rekey, ANewerFilePutInPlaceMeanwhileStays)
{
    for (const bool visible : {false, true}) {
        SCOPED_TRACE(visible ? "visible temporary" : "unnamed temporary");
        Folder f;
        ASSERT_EQ(RunProgram({"encode", kSample, "-o", f / "a.zeph", "--kek", kKek}).code, 0);
        ASSERT_EQ(RunProgram({"encode", kSample, "-o", f / "newer.zeph", "--kek", kNewKek}).code, 0);
        const std::string newer = Text(f / "newer.zeph");
        SpawnOptions o;
        o.env = {"ZEPH_TEST_STOP_AT=replace-linked"};
        if (visible) o.env.push_back("ZEPH_NO_TMPFILE=1");
        const Spawned z = Spawn({"rekey", f / "a.zeph", "--kek", kKek, "--new-kek", kNewKek}, o);
        ASSERT_TRUE(WaitStopped(z));
        fs::rename(f / "newer.zeph", f / "a.zeph");
        const Ran r = Finish(z);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "zeph: " + f / "a.zeph" + ": was replaced while it was rewritten; left as it is\n");
        EXPECT_TRUE(Text(f / "a.zeph") == newer) << "the newer file was overwritten";
        EXPECT_TRUE(Temporaries(f.str()).empty());
    }
}

// rekey keeps a file's owner, group and mode, splits no hard links unless
// told to, and refuses up front what it cannot rewrite in place.
TEST(Rekey, KeepsOwnersAndLinksAndRefusesWhatItCannotRewrite)
{
    Folder f;
    ASSERT_EQ(RunProgram({"encode", kSample, "-o", f / "a.zeph", "--kek", kKek}).code, 0);
    const std::string before = Text(f / "a.zeph");
    const std::vector<std::string> keys = {"--kek", kKek, "--new-kek", kNewKek};
    auto rekey = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "rekey");
        args.insert(args.end(), keys.begin(), keys.end());
        return RunProgram(args);
    };

    // Another user's private file, rekeyed by root.
    Put(f / "theirs.zeph", before, 0640);
    ASSERT_EQ(chown((f / "theirs.zeph").c_str(), kNobody, kNobody), 0);
    Ran r = rekey({f / "theirs.zeph"});
    EXPECT_EQ(r.code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat((f / "theirs.zeph").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(DecodesWith(f / "theirs.zeph", kNewKek));

    // Hard links: refused, or with --force rekeyed under this name alone.
    Put(f / "linked.zeph", before);
    ASSERT_EQ(link((f / "linked.zeph").c_str(), (f / "other.zeph").c_str()), 0);
    r = rekey({f / "linked.zeph"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "zeph: " + f / "linked.zeph" +
                  ": has 1 other link, which would keep the old key (--force rekeys this name alone)\n");
    EXPECT_TRUE(Text(f / "linked.zeph") == before);
    r = rekey({f / "linked.zeph", "--force"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "zeph: warning: " + f / "linked.zeph" +
                         ": has 1 other link; the other names keep the old key\n");
    EXPECT_TRUE(DecodesWith(f / "linked.zeph", kNewKek));
    EXPECT_TRUE(Text(f / "other.zeph") == before);

    // Refused before anything is read: a link, a FIFO (without waiting for
    // a writer), a plain MP3 (without advice on options rekey has not).
    ASSERT_EQ(symlink((f / "a.zeph").c_str(), (f / "link.zeph").c_str()), 0);
    ASSERT_EQ(mkfifo((f / "fifo.zeph").c_str(), 0644), 0);
    fs::copy_file(kSample, f / "plain.mp3");
    struct Case {
        std::string file, message;
    } cases[] = {
        {f / "link.zeph", "is a symbolic link; rekey rewrites files in place: name the file it points to"},
        {f / "fifo.zeph", "is not a regular file; rekey rewrites files in place"},
        {f / "plain.mp3", "not a Zeph file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"rekey", c.file};
        args.insert(args.end(), keys.begin(), keys.end());
        r = FinishWithin(Spawn(args), 30);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "zeph: " + c.file + ": " + c.message + "\n");
    }
    EXPECT_TRUE(Text(f / "a.zeph") == before);
    EXPECT_TRUE(fs::is_symlink(f / "link.zeph"));
}

// new-kek follows no folder link that another user planted in a shared
// folder: the key would be written where that user reads it.
TEST(Shared, NewKekFollowsNoPlantedFolderLink)
{
    Shared s;
    fs::create_directory(s.f / "theirs");
    s.Plant("keys", s.f / "theirs");
    const Ran r = RunProgram({"new-kek", "-o", s / "keys/new.kek"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: " + s / "keys/new.kek" + ": " + s / "keys" +
                         " is a symbolic link that another user made in a shared folder; not followed\n");
    EXPECT_TRUE(fs::is_empty(s.f / "theirs"));
}

// A folder of a -r tree swapped for a symbolic link after the batch was
// planned is not followed, whether it holds the input or, under -d, the
// output, nor when an existing output is examined (--skip-existing): the
// private file of the output's name outside the tree stays, that job is
// refused, the other is done.
TEST(Tree, FolderSwappedForALinkIsNotFollowed)
{
    struct Case {
        const char* name;
        bool underDir;
        const char* option;
    } cases[] = {{"beside the input", false, "--force"},
                 {"under -d", true, "--force"},
                 {"under -d, examined", true, "--skip-existing"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        fs::create_directories(f / "tree/sub");
        fs::copy_file(kSample, f / "tree/sub/song.mp3");
        fs::copy_file(kSample, f / "tree/other.mp3");
        // Outside: an input for a program that follows the link, and a
        // private file where its output would go.
        fs::create_directory(f / "outside");
        fs::copy_file(kSample, f / "outside/song.mp3");
        Put(f / "outside/song.zeph", "private\n", 0600);
        std::vector<std::string> args = {"encode", "-r", f / "tree", c.option, "--kek", kKek};
        if (c.underDir) args.insert(args.end(), {"-d", f / "out"});
        SpawnOptions o;
        o.env = {"ZEPH_TEST_STOP_AT=planned"};
        const Spawned z = Spawn(args, o);
        ASSERT_TRUE(WaitStopped(z));
        const std::string swapped = c.underDir ? f / "out/sub" : f / "tree/sub";
        fs::rename(swapped, f / "moved");
        ASSERT_EQ(symlink((f / "outside").c_str(), swapped.c_str()), 0);
        const Ran r = Finish(z);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(Text(f / "outside/song.zeph"), "private\n");
        EXPECT_EQ(ModeOf(f / "outside/song.zeph"), 0600u);
        const std::string refused = c.underDir ? f / "out/sub/song.zeph" : f / "tree/sub/song.mp3";
        EXPECT_EQ(r.err,
                  "zeph: " + refused + ": a folder of the tree (" + swapped +
                      ") was replaced by a symbolic link; not followed\nzeph: 1 of 2 files failed, 1 done\n");
        EXPECT_TRUE(IsZeph(c.underDir ? f / "out/other.zeph" : f / "tree/other.zeph"));
    }
}
}  // namespace
}  // namespace zeph::test
