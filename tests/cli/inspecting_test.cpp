// SPDX-License-Identifier: BSD-2-Clause
// The tests that look into the program's processes: its memory, its /proc
// files, its worker processes stopped at a stop point, a batch killed while
// /proc shows an output under way; and those that run it as another user or
// stop it with Ctrl-Z. Their own executable, labelled no-valgrind: under
// valgrind the program is valgrind's process, which keeps copies of the
// command line and environment of its own, cannot make its own files as
// another user and does not stop on the program's SIGTSTP. They run
// natively and under the sanitizers.
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program_checks.h"
#include "support/run_program.h"
#include "support/spawn.h"
#include "support/test_keys.h"

namespace zeph::test {
namespace {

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

// A batch killed outright (SIGKILL to its whole process group) while an
// output is being written, then run again with --skip-existing, ends with
// every output complete: a half-written output is never there to be taken
// for a complete one. One input is a FIFO that the test feeds and holds
// open, so its output is surely under way when the kill lands, however fast
// or slow the machine is; the others are done or not by then, as it falls.
TEST(Batch, KilledBatchRunAgainCompletesEveryOutputExactly)
{
    TempDir d;
    std::vector<std::string> names = Catalogue(d, "in", 12);
    const Bytes sample = Read(kFixtures + "/sample.mp3");
    Bytes big;
    for (int k = 0; k < 150; ++k) big.insert(big.end(), sample.begin(), sample.end());
    for (int i = 0; i < 2; ++i) {
        const std::string name = d / ("in/big" + std::to_string(i) + ".mp3");
        Write(name, big);
        names.insert(names.begin() + 4 * i + 2, name);
    }
    const std::string fed = d / "in/fed.mp3";
    ASSERT_EQ(mkfifo(fed.c_str(), 0600), 0);
    names.insert(names.begin() + 1, fed);
    std::vector<std::string> args = {"encode", "-j", "3", "-d", d / "out", "--skip-existing", "--kek", kKek};
    args.insert(args.end(), names.begin(), names.end());
    const std::string outDir = (d.path() / "out").string();

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        ExecProgram(args);
    }
    setpgid(pid, pid);
    // Opens when a worker takes the FIFO's job; all but its last copy of
    // the sample makes that worker write output, and the open end keeps it
    // waiting for the rest.
    const int feed = open(fed.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    const size_t part = big.size() - sample.size();
    for (size_t done = 0; done < part;) {
        const ssize_t n = write(feed, big.data() + done, part - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    while (!SomeOutputUnderWay(outDir)) usleep(500);
    kill(-pid, SIGKILL);
    close(feed);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The workers die with it; wait until none has the folder open.
    while (SomeOutputUnderWay(outDir)) usleep(500);
    EXPECT_FALSE(fs::exists(outDir + "/fed.zeph")) << "the output cut short appeared";

    // The same command again, the FIFO now a file with the whole stream.
    fs::remove(fed);
    Write(fed, big);
    const Ran again = RunProgram(args);
    ASSERT_EQ(again.code, 0) << again.err;
    for (const std::string& in : names) {
        const std::string zeph = outDir + "/" + fs::path(in).stem().string() + ".zeph";
        const Ran dec = RunProgram({"decode", zeph, "-c", "--kek", kKek});
        ASSERT_EQ(dec.code, 0) << zeph << ": " << dec.err;
        EXPECT_TRUE(dec.out == Str(Read(in))) << zeph;
    }
}

}  // namespace
}  // namespace zeph::test
