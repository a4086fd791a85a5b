// SPDX-License-Identifier: BSD-2-Clause
// Starts the built zeph program with its standard streams where a test
// wants them (a file, a terminal, a FIFO), optionally stopped at one of its
// test-build stop points (ZEPH_TEST_STOP_AT), so that a test can act while
// it waits there and then let it go on.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace zeph::test {

struct Spawned {
    pid_t pid = -1;
    int errFd = -1;  // the program's standard error
};

struct SpawnOptions {
    int in = -1, out = -1;         // descriptors for standard input and output; -1 is /dev/null
    std::vector<std::string> env;  // NAME=value
    std::function<void()> setup;   // runs in the child before the program starts
};

inline Spawned Spawn(const std::vector<std::string>& args, const SpawnOptions& o = {})
{
    int err[2];
    if (pipe(err) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(o.in >= 0 ? o.in : null, 0);
        dup2(o.out >= 0 ? o.out : null, 1);
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        for (const std::string& e : o.env) putenv(const_cast<char*>(e.c_str()));
        if (o.setup) o.setup();
        ExecProgram(args);
    }
    close(err[1]);
    return Spawned{pid, err[0]};
}

// Waits until the program stops at its stop point; false if it ended first.
inline bool WaitStopped(const Spawned& s)
{
    int status = 0;
    while (waitpid(s.pid, &status, WUNTRACED) < 0)
        if (errno != EINTR) return false;
    return WIFSTOPPED(status);
}

// Lets the program go on (after `sig`, if any) and waits for it to end: its
// exit code, or 128 + signal when killed.
// Whether `pid` is stopped by a signal (its state T in /proc).
inline bool IsStopped(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

inline int Wait(const Spawned& s, int sig = 0)
{
    if (sig != 0) kill(s.pid, sig);
    // Only a stopped program is continued: a SIGCONT to one that runs would
    // discard the stop a tracer's attach sends (LeakSanitizer attaches to
    // the program as it exits), and leave both waiting for ever.
    if (IsStopped(s.pid)) kill(s.pid, SIGCONT);
    int status = 0;
    while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the program (and any process that inherited its standard error)
// wrote there, once all have closed it. Read after the end: the tests'
// messages fit in a pipe.
inline std::string ReadErr(const Spawned& s)
{
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = read(s.errFd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        err.append(buf, static_cast<size_t>(n));
    }
    close(s.errFd);
    return err;
}

inline Ran Finish(const Spawned& s, int sig = 0)
{
    Ran r;
    r.code = Wait(s, sig);
    r.err = ReadErr(s);
    return r;
}

}  // namespace zeph::test
