// SPDX-License-Identifier: BSD-2-Clause
#include "cleanup.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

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

constexpr int kMaxWorkers = 256;
volatile pid_t g_workers[kMaxWorkers];
volatile sig_atomic_t g_workerCount = 0;

// Calls only functions POSIX allows in a signal handler. The signal is blocked while its handler
// runs, so the raised one takes effect on return, with the default action, and the parent sees a
// death by that signal.
extern "C" void CleanUpAndDie(int sig)
{
    if (g_tempSet) unlinkat(g_tempDir, g_tempName, 0);
    if (g_terminalSet) tcsetattr(0, TCSANOW, &g_terminal);
    for (int i = 0; i < g_workerCount; ++i) kill(g_workers[i], SIGTERM);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void CatchSignalsForCleanup()
{
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_handler = CleanUpAndDie;
        sigemptyset(&sa.sa_mask);
        // All the caught signals are blocked while the handler runs, so a second one cannot
        // interrupt the cleanup halfway.
        for (const int sig : kSignals) sigaddset(&sa.sa_mask, sig);
        for (const int sig : kSignals) sigaction(sig, &sa, nullptr);
        return true;
    }();
    (void)installed;
}

void RememberTemporary(int dirFd, const char* name)
{
    CatchSignalsForCleanup();
    // The flag is down while name and folder change, so a signal in between never removes a
    // half-copied name. A name over 255 bytes does not fit and leaves the flag down.
    g_tempSet = 0;
    const size_t n = std::strlen(name);
    if (n >= sizeof g_tempName) return;
    std::memcpy(g_tempName, name, n + 1);
    g_tempDir = dirFd;
    g_tempSet = 1;
}

void ForgetTemporary()
{
    g_tempSet = 0;
}

void RememberTerminal(const struct termios& settings)
{
    CatchSignalsForCleanup();
    g_terminalSet = 0;
    g_terminal = settings;
    g_terminalSet = 1;
}

void ForgetTerminal()
{
    g_terminalSet = 0;
}

void AddWorker(pid_t pid)
{
    CatchSignalsForCleanup();
    if (g_workerCount >= kMaxWorkers) return;
    // The pid is stored before the count grows, so the handler never signals an unfilled entry.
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
