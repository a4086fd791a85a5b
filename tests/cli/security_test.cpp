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

#include "run_program.h"
#include "spawn.h"

namespace zeph::test {
namespace {

namespace fs = std::filesystem;

const std::string kSample = std::string(ZEPH_TEST_FIXTURES) + "/sample.mp3";
const std::string kKek = "5EC0DE7A11";
constexpr uid_t kNobody = 65534;

class Folder {
public:
    Folder()
    {
        std::string t = (fs::temp_directory_path() / "zeph-sec-XXXXXX").string();
        if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = t;
        chmod(t.c_str(), 0755);
    }
    ~Folder() { fs::remove_all(path_); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

std::string Text(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
void Put(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}
bool IsZeph(const std::string& path)
{
    return Text(path).compare(0, 4, "ZEPH") == 0;
}
// Names in `dir` that are the program's temporary files.
std::vector<std::string> Temporaries(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".zeph-tmp-", 0) == 0) out.push_back(e.path().filename());
    return out;
}
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}
// A sticky, world-writable folder like /tmp, and a name in it that another
// user (nobody) planted.
struct Shared {
    Folder f;
    std::string dir = f / "shared";
    Shared()
    {
        fs::create_directory(dir);
        chmod(dir.c_str(), 01777);
    }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
    void Plant(const std::string& name, const std::string& linkTo) const
    {
        const std::string p = dir + "/" + name;
        if (symlink(linkTo.c_str(), p.c_str()) != 0 || lchown(p.c_str(), kNobody, kNobody) != 0)
            throw std::runtime_error("cannot plant " + p);
    }
    void PlantFifo(const std::string& name) const
    {
        const std::string p = dir + "/" + name;
        if (mkfifo(p.c_str(), 0666) != 0 || chown(p.c_str(), kNobody, kNobody) != 0)
            throw std::runtime_error("cannot plant " + p);
        chmod(p.c_str(), 0666);
    }
};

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
         "was replaced by a symbolic link; not followed"},
        {"for a file", [&](const std::string& p) { Put(p + ".new", "x"), fs::rename(p + ".new", p); },
         "was replaced while being opened; not written"},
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
        EXPECT_EQ(r.err, "zeph: " + s / "song.zeph" + ": " + c.message + "\n");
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
        EXPECT_EQ(r.err, "zeph: --report " + s / "report.jsonl" + ": not a regular file\n");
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
         "zeph: /dev/plain: is under /dev; zeph replaces nothing there\n"},
        {{"encode", kSample, "-o", "/dev/new.zeph", "--kek", kKek},
         1,
         "zeph: /dev/new.zeph: is under /dev; zeph creates no files there\n"},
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

// The worker processes of `parent` once each has stopped at its stop point.
std::vector<pid_t> StoppedWorkers(pid_t parent, size_t count)
{
    const std::string children =
        "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    for (;;) {
        std::vector<pid_t> pids;
        std::istringstream list(Text(children));
        for (pid_t p; list >> p;) pids.push_back(p);
        size_t stopped = 0;
        for (const pid_t p : pids) {
            const std::string stat = Text("/proc/" + std::to_string(p) + "/stat");
            const size_t close = stat.rfind(')');
            if (close != std::string::npos && stat.compare(close + 2, 1, "T") == 0) ++stopped;
        }
        if (pids.size() == count && stopped == count) return pids;
        std::this_thread::yield();
    }
}

// Finding 8: workers die with their parent, however it dies, and start no
// other file.
TEST(Workers, DieWithTheirParent)
{
    if (access("/proc/self/task", R_OK) != 0) GTEST_SKIP() << "no /proc";
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        Folder f;
        std::vector<std::string> args = {"encode", "--kek", kKek, "--jobs", "2", "--quiet"};
        for (int i = 0; i < 6; ++i) {
            fs::copy_file(kSample, f / (std::to_string(i) + ".mp3"));
            args.push_back(f / (std::to_string(i) + ".mp3"));
        }
        // Orphaned workers come to this process, so that it can see how they end.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        SpawnOptions o;
        o.env = {"ZEPH_TEST_STOP_AT=worker-job"};
        const Spawned z = Spawn(args, o);
        const std::vector<pid_t> workers = StoppedWorkers(z.pid, 2);
        EXPECT_EQ(Wait(z, sig), 128 + sig);
        for (const pid_t w : workers) {
            kill(w, SIGCONT);
            int status = 0;
            ASSERT_EQ(waitpid(w, &status, 0), w);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        ReadErr(z);
        for (int i = 0; i < 6; ++i) EXPECT_FALSE(fs::exists(f / (std::to_string(i) + ".zeph"))) << i;
        EXPECT_TRUE(Temporaries(f.str()).empty());
    }
}

// Finding 8: a worker killed with the file in hand, and the files no worker
// was left to take, are each named.
TEST(Workers, EveryFileNotWrittenIsNamed)
{
    if (access("/proc/self/task", R_OK) != 0) GTEST_SKIP() << "no /proc";
    Folder f;
    std::vector<std::string> args = {"encode", "--kek", kKek, "--jobs", "2", "--quiet"};
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) {
        fs::copy_file(kSample, f / name);
        args.push_back(f / name);
    }
    SpawnOptions o;
    o.env = {"ZEPH_TEST_STOP_AT=worker-job"};
    const Spawned z = Spawn(args, o);
    for (const pid_t w : StoppedWorkers(z.pid, 2)) kill(w, SIGKILL);
    const Ran r = Finish(z);
    EXPECT_EQ(r.code, 1);
    // The two workers had a and b in hand, in either order.
    const std::string died = ": not done: its worker process died of signal 9\n";
    EXPECT_NE(r.err.find("zeph: " + f / "a.mp3" + died), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zeph: " + f / "b.mp3" + died), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zeph: " + f / "c.mp3" + ": not done: no worker process was left to take it\n"),
              std::string::npos)
        << r.err;
}

// A WrappedKeyBlock of kKek (or of kNewKek) under the test build's
// MasterKey, made by the program.
const std::string kNewKek = "0FF1CE5EED";
std::string WrappedKek(const std::string& kek = kKek)
{
    static const std::string wrapped = RunProgram({"wrap-key", "--kek", kKek}).out.substr(0, 32);
    static const std::string newWrapped = RunProgram({"wrap-key", "--kek", kNewKek}).out.substr(0, 32);
    return kek == kKek ? wrapped : newWrapped;
}

// The Zeph file opens with kek (version 2) or the block of kek (version
// 3) and decodes to the sample.
bool DecodesWith(const std::string& zeph, const std::string& kek)
{
    Folder f;
    const bool v3 = Text(zeph).compare(0, 10, std::string("ZEPHVERI\0\3", 10)) == 0;
    return RunProgram({"decode", zeph, "-o", f / "back.mp3", v3 ? "--wrapped-key" : "--kek",
                       v3 ? WrappedKek() : kek})
                   .code == 0 &&
           Text(f / "back.mp3") == Text(kSample);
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

// The same files are taken by their owner, and root's by anyone (here with
// the warning, as others may read it).
TEST(Keys, KeyFilesOfTheirOwnerOrRootAreTaken)
{
    Shared s;
    const std::string theirs = "0BADC0FFEE";
    Put(s / "kek", theirs + "\n", 0600);
    ASSERT_EQ(chown((s / "kek").c_str(), kNobody, kNobody), 0);
    Put(s.f / "root.kek", kKek + "\n", 0644);
    struct AsNobody {
        std::string keyFile, out, kek, err;
    } runs[] = {
        {s / "kek", s / "n1.zeph", theirs, ""},
        {s.f / "root.kek", s / "n2.zeph", kKek,
         "zeph: warning: " + s.f / "root.kek" + ": other users may read this key file (chmod 600 it)\n"},
    };
    for (const AsNobody& run : runs) {
        SCOPED_TRACE(run.keyFile);
        SpawnOptions o;
        o.setup = [] {
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(77);
        };
        const Ran r = Finish(Spawn({"encode", kSample, "-o", run.out, "--kek-file", run.keyFile}, o));
        if (r.code == 77 || r.code == 127) GTEST_SKIP() << "cannot run the program as nobody here";
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, run.err);
        EXPECT_TRUE(DecodesWith(run.out, run.kek));
    }
}

// What a terminal shows while zeph runs on it, after `typed` is typed at
// each of its prompts (if `prompt` is expected: the key, and encode's "the
// same again"), and its exit code.
Ran OnTerminalTyping(const std::vector<std::string>& args, const std::string& typed, bool prompt)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) ExecProgram(args);
    Ran r;
    char buf[4096];
    size_t answered = 0;  // where the next prompt is looked for
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
        r.err.append(buf, static_cast<size_t>(n));
        for (const char* asked : {"digits): ", "again: "}) {
            const size_t at = r.err.find(asked, answered);
            if (!prompt || at == std::string::npos) continue;
            answered = at + std::strlen(asked);
            if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) break;
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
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

// Ctrl-Z at the prompt: the terminal echoes while zeph is stopped, and not
// again once it goes on; the key typed then is taken. zeph is started as a
// shell starts a job, in a process group of its own in the terminal's
// foreground, whose stop the system does not drop (as it does for a group
// no shell could continue).
TEST(Keys, PromptStoppedWithCtrlZGivesTheEchoBack)
{
    Folder f;
    int master = -1;
    const pid_t session = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(session, 0);
    if (session == 0) {
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(0, getpid());
            signal(SIGTTOU, SIG_DFL);
            ExecProgram({"encode", kSample, "-o", f / "c.zeph", "--quiet"});
        }
        int status = 0;
        while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    std::string seen;
    char buf[512];
    for (ssize_t n; seen.find("digits): ") == std::string::npos && (n = read(master, buf, sizeof buf)) > 0;)
        seen.append(buf, static_cast<size_t>(n));
    ASSERT_EQ(write(master, "\x1a", 1), 1);  // the terminal's suspend character
    // Waited for a while, not for ever: where the stop is lost, this fails.
    pid_t job = -1;
    for (int i = 0; i < 10000 && job < 0; ++i) {
        std::istringstream children(
            Text("/proc/" + std::to_string(session) + "/task/" + std::to_string(session) + "/children"));
        pid_t p = -1;
        children >> p;
        const std::string stat = p > 0 ? Text("/proc/" + std::to_string(p) + "/stat") : "";
        const size_t end = stat.rfind(')');
        if (end != std::string::npos && stat.compare(end + 2, 1, "T") == 0)
            job = p;
        else
            usleep(1000);
    }
    ASSERT_GT(job, 0) << "zeph did not stop";
    termios now{};
    ASSERT_EQ(tcgetattr(master, &now), 0);
    EXPECT_NE(now.c_lflag & ECHO, 0u) << "no echo while zeph is stopped";
    kill(job, SIGCONT);
    for (int i = 0; i < 10000 && tcgetattr(master, &now) == 0 && (now.c_lflag & ECHO) != 0; ++i) usleep(1000);
    EXPECT_EQ(now.c_lflag & ECHO, 0u) << "echo once zeph goes on";
    const std::string typed = kKek + "\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // And again, as encode asks for a key that makes new files.
    for (ssize_t n; seen.find("again: ") == std::string::npos && (n = read(master, buf, sizeof buf)) > 0;)
        seen.append(buf, static_cast<size_t>(n));
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
    close(master);
    int status = 0;
    waitpid(session, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << seen;
    EXPECT_EQ(seen.find(kKek), std::string::npos) << "the key was echoed: " << seen;
    EXPECT_TRUE(DecodesWith(f / "c.zeph", kKek));
}

// Every readable, writable mapping of the stopped process `pid`.
std::string MemoryOf(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    std::istringstream maps(Text(base + "/maps"));
    const int mem = open((base + "/mem").c_str(), O_RDONLY);
    if (mem < 0) throw std::runtime_error("cannot open " + base + "/mem");
    std::string all;
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' ||
            perms[1] != 'w')
            continue;
        // Sanitizer builds reserve vast shadow regions: what the program
        // holds is in mappings of ordinary size.
        if (line.find("[vvar]") != std::string::npos || to - from > (1ul << 26)) continue;
        std::string chunk(to - from, '\0');
        const ssize_t n = pread(mem, chunk.data(), chunk.size(), static_cast<off_t>(from));
        if (n > 0) all.append(chunk, 0, static_cast<size_t>(n));
    }
    close(mem);
    return all + Text(base + "/cmdline") + Text(base + "/environ");
}

// The bytes that `hex` spells.
std::string BytesOf(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Finding 10 (and 9's argv): once done, the process holds no key text
// anywhere in its memory, its command line or its environment, however
// the key came, old or new; nor a key that wrap-key or new-kek printed or
// wrote. Its workers' command lines hold none either, and a worker holds
// none as it ends.
TEST(Keys, NothingOfTheKeyStaysInMemory)
{
    Folder f;
    Put(f / "kek", kKek + "\n", 0600);
    ASSERT_EQ(RunProgram({"encode", kSample, "-o", f / "v2.zeph", "--kek", kKek}).code, 0);
    ASSERT_EQ(RunProgram({"encode", kSample, "-o", f / "v3.zeph", "--wrapped-key", WrappedKek()}).code, 0);
    for (const char* name : {"r1.zeph", "r2.zeph", "r3.zeph", "r4.zeph"})
        fs::copy_file(f / "v2.zeph", f / name);
    const std::string wrapped = WrappedKek(), newWrapped = WrappedKek(kNewKek);
    const std::string keys[] = {kKek, wrapped, kNewKek, newWrapped};
    struct Case {
        const char* name;
        std::vector<std::string> args, env;
        std::string made = "";  // the file whose first line is a key the program made, if any
    } cases[] = {
        {"encode --kek", {"encode", kSample, "-o", f / "a.zeph", "--kek", kKek}, {}},
        {"encode --kek=", {"encode", kSample, "-o", f / "b.zeph", "--kek=" + kKek}, {}},
        {"encode --kek-file", {"encode", kSample, "-o", f / "c.zeph", "--kek-file", f / "kek"}, {}},
        {"encode ZEPH_KEK", {"encode", kSample, "-o", f / "d.zeph"}, {"ZEPH_KEK=" + kKek}},
        {"encode --wrapped-key", {"encode", kSample, "-o", f / "e.zeph", "--wrapped-key", wrapped}, {}},
        {"encode ZEPH_WRAPPED_KEY", {"encode", kSample, "-o", f / "g.zeph"}, {"ZEPH_WRAPPED_KEY=" + wrapped}},
        {"decode v2", {"decode", f / "v2.zeph", "-o", f / "a.mp3", "--kek", kKek}, {}},
        {"decode v3", {"decode", f / "v3.zeph", "-o", f / "b.mp3", "--wrapped-key", wrapped}, {}},
        {"info", {"info", f / "v2.zeph", "--kek", kKek}, {}},
        {"wrap-key", {"wrap-key", "--kek", kKek}, {}, f / "printed"},
        {"wrap-key ZEPH_KEK", {"wrap-key", "--quiet"}, {"ZEPH_KEK=" + kKek}, f / "printed"},
        {"new-kek -o -", {"new-kek", "-o", "-"}, {}, f / "printed"},
        {"new-kek -o FILE", {"new-kek", "-o", f / "new.kek"}, {}, f / "new.kek"},
        {"wrong key", {"decode", f / "v2.zeph", "-o", f / "c.mp3", "--kek", "0000000000"}, {}},
        {"rekey --new-kek", {"rekey", f / "r1.zeph", "--kek", kKek, "--new-kek", kNewKek}, {}},
        {"rekey --new-kek=", {"rekey", f / "r2.zeph", "--kek", kKek, "--new-kek=" + kNewKek}, {}},
        {"rekey --new-wrapped-key",
         {"rekey", f / "r3.zeph", "--kek", kKek, "--new-wrapped-key", newWrapped},
         {}},
        {"rekey --new-wrapped-key=",
         {"rekey", f / "r4.zeph", "--kek-file", f / "kek", "--new-wrapped-key=" + newWrapped},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's runtime keeps its own copy of the environment.
        if (!c.env.empty()) continue;
#endif
        SpawnOptions o;
        o.env = c.env;
        o.env.push_back("ZEPH_TEST_STOP_AT=exit");
        o.out = open((f / "printed").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(o.out, 0);
        const Spawned z = Spawn(c.args, o);
        close(o.out);
        ASSERT_TRUE(WaitStopped(z));
        const std::string memory = MemoryOf(z.pid);
        EXPECT_NE(memory.find(c.args[1]), std::string::npos) << "the memory was not read";
        for (const std::string& key : keys) EXPECT_EQ(memory.find(key), std::string::npos) << key;
        if (!c.made.empty()) {
            const std::string made = Text(c.made).substr(0, Text(c.made).find('\n'));
            EXPECT_TRUE(made.size() == 10 || made.size() == 32) << made;
            EXPECT_EQ(memory.find(made), std::string::npos) << made;
            EXPECT_EQ(memory.find(BytesOf(made)), std::string::npos) << "the bytes of " << made;
        }
        EXPECT_NE(Finish(z).code, 128 + SIGKILL);
    }
    // Workers take the keys in memory, never on a command line (nor does
    // the parent's show one), and wipe them before they end.
    struct Batch {
        const char* name;
        std::vector<std::string> args, env;
    } batches[] = {
        {"encode --kek", {"encode", "--kek", kKek}, {"ZEPH_KEK=" + kKek}},
        {"encode ZEPH_KEK", {"encode"}, {"ZEPH_KEK=" + kKek}},
        {"encode --wrapped-key", {"encode", "--wrapped-key", wrapped}, {}},
        {"decode --kek-file", {"decode", "--kek-file", f / "kek"}, {}},
        {"rekey --new-kek", {"rekey", "--kek", kKek, "--new-kek", kNewKek}, {}},
        {"rekey --new-wrapped-key=",
         {"rekey", "--wrapped-key=" + wrapped, "--new-wrapped-key=" + newWrapped},
         {}},
    };
    int run = 0;
    for (const Batch& b : batches)
        for (const char* stop : {"worker-job", "worker-exit"}) {
            SCOPED_TRACE(std::string(b.name) + " at " + stop);
            const bool encode = b.args[0] == "encode";
            const std::string from = encode                                    ? kSample
                                     : b.args[1] == "--wrapped-key=" + wrapped ? f / "v3.zeph"
                                                                               : f / "v2.zeph";
            std::vector<std::string> args = b.args;
            for (int i = 0; i < 2; ++i) {
                const std::string in = f / ("w" + std::to_string(run++) + (encode ? ".mp3" : ".zeph"));
                fs::copy_file(from, in);
                args.push_back(in);
            }
            args.insert(args.end(), {"--jobs", "2", "--quiet"});
            SpawnOptions o;
            o.env = b.env;
            o.env.push_back(std::string("ZEPH_TEST_STOP_AT=") + stop);
            const Spawned z = Spawn(args, o);
            for (const pid_t w : StoppedWorkers(z.pid, 2)) {
                const std::string proc = "/proc/" + std::to_string(w);
                std::string seen = Text(proc + "/cmdline") + Text(proc + "/environ") +
                                   Text("/proc/" + std::to_string(z.pid) + "/cmdline");
                bool readMemory = std::string(stop) == "worker-exit";
#if defined(__SANITIZE_ADDRESS__)
                readMemory = readMemory && b.env.empty();  // as above
#endif
                if (readMemory) seen += MemoryOf(w);
                for (const std::string& key : keys) EXPECT_EQ(seen.find(key), std::string::npos) << key;
                kill(w, SIGCONT);
            }
            EXPECT_EQ(Finish(z).code, 0);
        }
}

// Finding 10: the program turns off core dumps and tracing by others
// (builds without sanitizers: their leak checker needs tracing).
TEST(Keys, NoCoreDumpsOrTracing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "sanitizer builds keep core dumps and tracing";
#endif
    Folder f;
    SpawnOptions o;
    o.env = {"ZEPH_TEST_STOP_AT=exit"};
    // As another user, the process's /proc files belong to root once it is
    // not dumpable.
    o.setup = [] {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(77);
    };
    const Spawned z = Spawn({"wrap-key", "--kek", kKek}, o);
    int status = 0;
    ASSERT_EQ(waitpid(z.pid, &status, WUNTRACED), z.pid);
    if (!WIFSTOPPED(status)) {
        const std::string err = ReadErr(z);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == 77 || code == 127) GTEST_SKIP() << "cannot run the program as nobody here";
        FAIL() << "the program did not stop before exit: " << code << " " << err;
    }
    const std::string base = "/proc/" + std::to_string(z.pid);
    struct stat st {};
    ASSERT_EQ(stat((base + "/mem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    const std::string limits = Text(base + "/limits");
    const size_t at = limits.find("Max core file size");
    ASSERT_NE(at, std::string::npos);
    std::istringstream line(limits.substr(at + 18));
    std::string soft, hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, "0");
    EXPECT_EQ(hard, "0");
    EXPECT_EQ(Finish(z).code, 0);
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

// Waits for the program to end, but kills it after `seconds`: a program
// that waits forever (on a FIFO, say) fails the test instead of hanging it.
Ran FinishWithin(const Spawned& z, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        if (waitpid(z.pid, &status, WNOHANG) == z.pid) {
            Ran r;
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            r.err = ReadErr(z);
            return r;
        }
        usleep(10000);
    }
    Ran r = Finish(z, SIGKILL);
    r.err = "still running after " + std::to_string(seconds) + " s; " + r.err;
    return r;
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

// A folder of a -r tree that cannot be read is named, and every other
// file of the tree is done; the batch fails. (Root reads any folder: the
// program runs as nobody, who owns the tree.)
TEST(Tree, UnreadableFolderIsNamedAndTheRestIsDone)
{
    Folder f;
    for (const char* folder : {"tree/locked", "tree/z"}) fs::create_directories(f / folder);
    for (const char* file : {"tree/a.mp3", "tree/locked/b.mp3", "tree/z/c.mp3"})
        fs::copy_file(kSample, f / file);
    ASSERT_EQ(lchown((f / "tree").c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(f / "tree"))
        ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0);
    chmod((f / "tree/locked").c_str(), 0);
    SpawnOptions o;
    o.setup = [] {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(77);
    };
    const Ran r = Finish(Spawn({"encode", "-r", f / "tree", "--kek", kKek}, o));
    if (r.code == 77 || r.code == 127) GTEST_SKIP() << "cannot run the program as nobody here";
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: " + f / "tree/locked" +
                         ": cannot read this folder (Permission denied); its files are not done\n"
                         "zeph: 1 of 3 files failed, 2 done\n");
    EXPECT_TRUE(IsZeph(f / "tree/a.zeph"));
    EXPECT_TRUE(IsZeph(f / "tree/z/c.zeph"));
    EXPECT_FALSE(fs::exists(f / "tree/locked/b.zeph"));
}

}  // namespace
}  // namespace zeph::test
