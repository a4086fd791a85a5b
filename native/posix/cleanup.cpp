// SPDX-License-Identifier: BSD-2-Clause
#include "cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace zeph::host {
namespace {

// SIGPIPE too: a closed pipe on standard error or output ends the program.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

char g_tempName[256];
volatile sig_atomic_t g_tempDir = -1;
volatile sig_atomic_t g_tempSet = 0;

struct termios g_terminal;
volatile sig_atomic_t g_terminalSet = 0;
volatile sig_atomic_t g_terminalFd = 0;
// SIGTSTP's disposition before a prompt took it.
struct sigaction g_stopBefore;
volatile sig_atomic_t g_stopTaken = 0;

constexpr int kMaxWorkers = 256;
volatile pid_t g_workers[kMaxWorkers];
volatile sig_atomic_t g_workerCount = 0;

extern "C" void CleanUpAndDie(int sig)
{
    if (g_tempSet) unlinkat(g_tempDir, g_tempName, 0);
    if (g_terminalSet) tcsetattr(g_terminalFd, TCSANOW, &g_terminal);
    for (int i = 0; i < g_workerCount; ++i) kill(g_workers[i], SIGTERM);
    signal(sig, SIG_DFL);
    raise(sig);
}

void CatchStop();

// Ctrl-Z (SIGTSTP) while a prompt has echo off: the terminal gets its
// settings back for as long as the process is stopped (a shell the user
// goes back to must echo), and loses its echo again when the process is
// continued and the prompt still waits.
extern "C" void StopWithTerminalBack(int)
{
    const int saved = errno;
    struct termios quiet {};
    const bool quietNow = g_terminalSet && tcgetattr(g_terminalFd, &quiet) == 0;
    if (quietNow) tcsetattr(g_terminalFd, TCSANOW, &g_terminal);
    // Stopped by SIGTSTP itself, so that the shell sees the stop it knows
    // (and the system drops it where no shell could continue the process).
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);  // pending: blocked while this runs
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &stop, &before);  // stopped here until SIGCONT
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    CatchStop();
    if (quietNow && g_terminalSet) tcsetattr(g_terminalFd, TCSANOW, &quiet);
    errno = saved;
}

void CatchStop()
{
    struct sigaction sa {};
    sa.sa_handler = StopWithTerminalBack;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTSTP, &sa, nullptr);
}

}  // namespace

namespace {
std::atomic<bool> g_leftToHost{false};
}  // namespace

void LeaveSignalsToHost()
{
    g_leftToHost = true;
}

void CatchSignalsForCleanup()
{
    if (g_leftToHost) return;
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_handler = CleanUpAndDie;
        sigemptyset(&sa.sa_mask);
        for (const int sig : kSignals) sigaddset(&sa.sa_mask, sig);
        for (const int sig : kSignals) sigaction(sig, &sa, nullptr);
        return true;
    }();
    (void)installed;
}

void RememberTemporary(int dirFd, const char* name)
{
    if (g_leftToHost) return;  // no handler reads it; threads may be writing outputs at once
    CatchSignalsForCleanup();
    g_tempSet = 0;
    const size_t n = std::strlen(name);
    if (n >= sizeof g_tempName) return;
    std::memcpy(g_tempName, name, n + 1);
    g_tempDir = dirFd;
    g_tempSet = 1;
}

void ForgetTemporary()
{
    if (g_leftToHost) return;
    g_tempSet = 0;
}

void RememberTerminal(int fd, const struct termios& settings)
{
    CatchSignalsForCleanup();
    g_terminalSet = 0;
    g_terminal = settings;
    g_terminalFd = fd;
    g_terminalSet = 1;
    // Where SIGTSTP is ignored, nothing stops the process: left so.
    if (!g_stopTaken && sigaction(SIGTSTP, nullptr, &g_stopBefore) == 0 &&
        g_stopBefore.sa_handler != SIG_IGN) {
        CatchStop();
        g_stopTaken = 1;
    }
}

bool Ending()
{
    return false;
}

void WaitIfEnding() {}

void ForgetTerminal()
{
    g_terminalSet = 0;
    if (g_stopTaken) {
        sigaction(SIGTSTP, &g_stopBefore, nullptr);
        g_stopTaken = 0;
    }
}

void AddWorker(pid_t pid)
{
    CatchSignalsForCleanup();
    if (g_workerCount >= kMaxWorkers) return;
    g_workers[g_workerCount] = pid;
    g_workerCount = g_workerCount + 1;
}

void ForgetWorkers()
{
    g_workerCount = 0;
}

void TestStop([[maybe_unused]] const char* point)
{
#if defined(ZEPH_TEST_SEAMS)
    const char* at = std::getenv("ZEPH_TEST_STOP_AT");
    if (at != nullptr && std::strcmp(at, point) == 0) raise(SIGSTOP);
#endif
}

}  // namespace zeph::host
