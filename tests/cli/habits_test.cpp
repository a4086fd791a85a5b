// SPDX-License-Identifier: BSD-2-Clause
// The program as a new user meets it on Linux: folders that do not tell
// case apart, the key prompt on the terminal, what its messages say.
#include <pty.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/scratch.h"
#include "support/spawn.h"
#include "support/test_keys.h"

namespace zeph::test {
namespace {

namespace fs = std::filesystem;
const std::string kSample = std::string(ZEPH_TEST_FIXTURES) + "/sample.mp3";

// A vfat file system, on an image mounted through a loop device where this
// process may mount one (CI runs as root); empty when it cannot.
class VfatImage {
public:
    explicit VfatImage(const fs::path& at) : image_(at / "fat.img"), mount_(at / "fat")
    {
        fs::create_directory(mount_);
        const std::string make = "truncate -s 8M '" + image_.string() + "' && mkfs.vfat '" + image_.string() +
                                 "' >/dev/null 2>&1 && mount -o loop '" + image_.string() + "' '" +
                                 mount_.string() + "' 2>/dev/null";
        mounted_ = std::system(make.c_str()) == 0;
    }
    ~VfatImage()
    {
        if (mounted_) umount(mount_.c_str());
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return mount_; }

private:
    fs::path image_, mount_;
    bool mounted_ = false;
};

// Two outputs whose names differ only in case are one name on vfat: the
// plan is refused before anything is written, with --force too.
TEST(Habits, CaseOnlyCollisionOnVfatIsRefusedBeforeAnythingIsWritten)
{
    TempDir d;
    const VfatImage fat(d.path());
    if (!fat.mounted())
        GTEST_SKIP() << "no vfat image could be mounted here (mkfs.vfat, a loop device and root are needed); "
                        "the name rule is tested in CaseFold.*, and on Windows in the command-line table";
    fs::create_directories(d.path() / "a");
    fs::create_directories(d.path() / "b");
    fs::copy_file(kSample, d / "a/Song.mp3");
    fs::copy_file(kSample, d / "b/song.mp3");
    const std::string out = (fat.path() / "out").string();
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "no --force");
        std::vector<std::string> args = {"encode", d / "a/Song.mp3", d / "b/song.mp3", "-d", out, "--kek",
                                         kKek};
        if (force) args.push_back("-f");
        const Ran r = RunProgram(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("would also be written for"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("differ only in case"), std::string::npos) << r.err;
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "nothing is written";
    }
}

// What zeph shows on a terminal it was started on, the answers typed at
// its prompts in turn, and its exit code (Ran::err holds what the terminal
// showed). `setup` runs in the child before zeph starts: it may point the
// standard streams elsewhere, as a shell's redirections do.
struct OnTerminal {
    Ran ran;
    int prompts = 0;
};
OnTerminal RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& answers,
                         const std::function<void()>& setup = {})
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        if (setup) setup();
        ExecProgram(args);
    }
    OnTerminal t;
    char buf[4096];
    size_t looked = 0;
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
        t.ran.err.append(buf, static_cast<size_t>(n));
        for (size_t at; (at = t.ran.err.find(": ", looked)) != std::string::npos;) {
            looked = at + 2;
            const std::string before = t.ran.err.substr(0, at);
            const bool prompt = before.ends_with("digits)") || before.ends_with("again");
            if (!prompt) continue;
            const std::string typed =
                (static_cast<size_t>(t.prompts) < answers.size() ? answers[static_cast<size_t>(t.prompts)]
                                                                 : "") +
                "\n";
            ++t.prompts;
            if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) break;
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    t.ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return t;
}

// Standard input from a file and standard error thrown away: the prompt is
// on the terminal itself, asked twice for a key that makes a new file.
TEST(Habits, PromptIsOnTheTerminalWhateverTheStandardStreamsAre)
{
    TempDir d;
    const std::string out = d / "a.zeph";
    const OnTerminal t = RunOnTerminal({"encode", "-", "-o", out, "--quiet"}, {kKek, kKek}, [] {
        const int in = open(kSample.c_str(), O_RDONLY);
        const int null = open("/dev/null", O_WRONLY);
        if (in < 0 || null < 0) _exit(126);
        dup2(in, 0);
        dup2(null, 2);
    });
    EXPECT_EQ(t.ran.code, 0) << t.ran.err;
    EXPECT_EQ(t.prompts, 2) << t.ran.err;
    EXPECT_NE(t.ran.err.find("zeph: key-encryption key (10 hex digits): "), std::string::npos) << t.ran.err;
    EXPECT_NE(t.ran.err.find("zeph: the same again: "), std::string::npos) << t.ran.err;
    EXPECT_EQ(t.ran.err.find(kKek), std::string::npos) << "the key was echoed: " << t.ran.err;
    const Ran back = RunProgram({"decode", out, "-c", "--kek", kKek});
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_TRUE(FromStr(back.out) == Read(kSample));
}

// On a terminal: a command line that cannot work is said before any key is
// asked for; two different keys typed for a new file make nothing; decode
// asks once.
TEST(Habits, KeyIsAskedForOnlyOnceTheCommandLineWorks)
{
    TempDir d;
    fs::copy_file(kSample, d / "a.mp3");
    const struct {
        std::vector<std::string> args, answers;
        int code, prompts;
        std::string said;
    } cases[] = {
        {{"encode"}, {kKek}, 2, 0, "zeph: no input file given (- reads standard input)"},
        {{"encode", d / "missing.zeph"}, {kKek}, 2, 0, "already ends in .zeph"},
        {{"decode", d / "a.mp3"}, {kKek}, 2, 0, "does not end in .zeph"},
        {{"encode", d / "a.mp3", "-q"},
         {kKek, "5EC0DE7A12"},
         2,
         2,
         "zeph: the two keys typed differ; nothing done"},
        {{"encode", d / "a.mp3", "-q"}, {"5EC0DE7A1", "5EC0DE7A1"}, 2, 2, "the key typed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const OnTerminal t = RunOnTerminal(c.args, c.answers);
        EXPECT_EQ(t.ran.code, c.code) << t.ran.err;
        EXPECT_EQ(t.prompts, c.prompts) << t.ran.err;
        EXPECT_NE(t.ran.err.find(c.said), std::string::npos) << t.ran.err;
        EXPECT_FALSE(fs::exists(d / "a.zeph"));
    }
    ASSERT_EQ(RunProgram({"encode", d / "a.mp3", "--kek", kKek}).code, 0);
    fs::remove(d / "a.mp3");
    const OnTerminal t = RunOnTerminal({"decode", d / "a.zeph", "-q"}, {kKek});
    EXPECT_EQ(t.ran.code, 0) << t.ran.err;
    EXPECT_EQ(t.prompts, 1) << t.ran.err;
    EXPECT_TRUE(Read(d / "a.mp3") == Read(kSample));
}

// No terminal at all (a process of a session without one, as under cron):
// no prompt, and the message says a key is needed.
TEST(Habits, WithoutATerminalNoKeyMeansAMessage)
{
    TempDir d;
    fs::copy_file(kSample, d / "a.mp3");
    SpawnOptions o;
    o.setup = [] { setsid(); };
    const Ran r = Finish(Spawn({"encode", d / "a.mp3"}, o));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("zeph: a key is needed: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(d / "a.zeph"));
}

// The lines a terminal is left showing after `shown` was written to it: a
// carriage return goes back to the line's start, ESC [ K clears the rest.
std::vector<std::string> Visible(const std::string& shown)
{
    std::vector<std::string> lines;
    std::string line;
    size_t cursor = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
        const char c = shown[i];
        if (c == '\r') {
            cursor = 0;
        } else if (c == '\n') {
            lines.push_back(line);
            line.clear();
            cursor = 0;
        } else if (shown.compare(i, 3, "\x1b[K") == 0) {
            line.resize(cursor);
            i += 2;
        } else {
            if (cursor < line.size())
                line[cursor] = c;
            else
                line += c;
            ++cursor;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// On a terminal, a run in which anything failed leaves its messages, not a
// progress line; one where all went well leaves its last progress line.
TEST(Habits, NoProgressLineIsLeftWithTheMessages)
{
    TempDir d;
    fs::copy_file(kSample, d / "a.mp3");
    fs::copy_file(kSample, d / "b.mp3");
    Write(d / "b.zeph", FromStr("keep"));
    const std::string a = d / "a", b = d / "b";
    OnTerminal t = RunOnTerminal({"encode", a + ".mp3", b + ".mp3", "--kek", kKek}, {});
    EXPECT_EQ(t.ran.code, 1);
    EXPECT_EQ(Visible(t.ran.err),
              (std::vector<std::string>{"zeph: " + b + ".zeph: already exists (use --force to replace it)",
                                        "zeph: 1 of 2 files failed, 1 done"}));
    t = RunOnTerminal({"decode", a + ".zeph", "-o", d / "back.mp3", "--kek", "5EC0DE7A12"}, {});
    EXPECT_EQ(t.ran.code, 1);
    ASSERT_EQ(Visible(t.ran.err).size(), 1u) << t.ran.err;
    EXPECT_EQ(Visible(t.ran.err)[0].rfind("zeph: " + a + ".zeph: ", 0), 0u) << t.ran.err;
    fs::remove(d / "b.zeph");
    t = RunOnTerminal({"encode", b + ".mp3", "-o", d / "c.zeph", "--kek", kKek}, {});
    EXPECT_EQ(t.ran.code, 0) << t.ran.err;
    ASSERT_EQ(Visible(t.ran.err).size(), 1u) << t.ran.err;
    EXPECT_NE(Visible(t.ran.err)[0].find("(100%)"), std::string::npos) << t.ran.err;
}

// Messages that say what is wrong in the user's own terms: a folder named
// without -r, the key wrap-key wants, a report named by a link, the
// variable a key of the wrong kind came from, a count of one.
TEST(Habits, MessagesSayWhatIsWrong)
{
    TempDir d;
    fs::create_directory(d.path() / "music");
    fs::copy_file(kSample, d / "a.mp3");
    fs::create_symlink(d / "real.jsonl", d / "link.jsonl");
    const std::string wrapped = RunProgram({"wrap-key", "--kek", kKek}).out.substr(0, 32);
    ASSERT_EQ(RunProgram({"encode", d / "a.mp3", "--kek", kKek, "-o", d / "v2.zeph"}).code, 0);
    ASSERT_EQ(RunProgram({"encode", d / "a.mp3", "--wrapped-key", wrapped, "-o", d / "v3.zeph"}).code, 0);
    const std::string music = d / "music";
    const struct {
        std::vector<std::string> args, env;
        int code;
        std::string err;
    } cases[] = {
        {{"decode", music, "--kek", kKek},
         {},
         1,
         "zeph: " + music + ": is a folder (-r takes the .zeph files in it)\n"},
        {{"encode", music, "--kek", kKek},
         {},
         1,
         "zeph: " + music + ": is a folder (-r takes the .mp3 files in it)\n"},
        {{"wrap-key"},
         {},
         2,
         "zeph: a key-encryption key is needed: --kek HEX, --kek-file FILE or ZEPH_KEK\n"},
        {{"encode", d / "a.mp3", "-o", d / "r.zeph", "--report", d / "link.jsonl", "--kek", kKek},
         {},
         2,
         "zeph: --report " + d / "link.jsonl" +
             ": is a symbolic link; a report is never written through one (name the file itself)\n"},
        {{"decode", d / "v3.zeph", "-c"},
         {"ZEPH_KEK=" + kKek},
         1,
         "zeph: " + d / "v3.zeph" +
             ": a version-3 file: give its key with --wrapped-key or ZEPH_WRAPPED_KEY, not ZEPH_KEK\n"},
        {{"decode", d / "v2.zeph", "-c"},
         {"ZEPH_WRAPPED_KEY=" + wrapped},
         1,
         "zeph: " + d / "v2.zeph" +
             ": a version-2 file: give its key with --kek or ZEPH_KEK, not ZEPH_WRAPPED_KEY\n"},
        {{"decode", d / "v3.zeph", "-c", "--wrapped-key", "00112233445566778899AABBCCDDEEFF"},
         {},
         1,
         "zeph: " + d / "v3.zeph" +
             ": wrong key (or a WrappedKeyBlock from a build with another MasterKey: this build's zeph "
             "wrap-key makes one that opens here)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        RunOptions o;
        o.env = c.env;
        const Ran r = RunProgram(c.args, o);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(d / "r.zeph"));
        EXPECT_FALSE(fs::exists(d / "real.jsonl"));
    }
    // One frame is a frame: the first audio frame after sample.mp3's Info
    // frame (bytes 417 to 834) and the start of the next one.
    const std::string one = d / "one.mp3";
    const Bytes sample = Read(kSample);
    Write(one, Bytes(sample.begin() + 417, sample.begin() + 1000));
    const Ran r = RunProgram({"encode", one, "-v", "--kek", kKek, "--allow-inexact"});
    EXPECT_NE(r.err.find(": 1 frame enciphered, "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zeph::test
