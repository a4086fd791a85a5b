// SPDX-License-Identifier: BSD-2-Clause
// workers.h on Linux: forked processes sharing the next job's counter in
// shared memory, each dying with its parent.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <string>

#include "cleanup.h"
#include "console.h"
#include "secret.h"
#include "workers.h"

namespace zeph::host {
namespace {

// The work a batch's processes share: the next job, then each worker's
// job in hand (-1: none).
constexpr size_t kInHandOffset = 64;

}  // namespace

// A forked worker never comes back through main.
void RunIfWorker(int, char**) {}

int RunInWorkers(const std::vector<Job>& jobs, const Work& work, unsigned workers,
                 const std::function<void(Tick)>& tally)
{
    // Workers take the next file as they finish one, from a counter they
    // share, so one long file does not hold up a fixed share of others.
    const size_t sharedSize = kInHandOffset + workers * sizeof(std::atomic<int64_t>);
    void* shared = mmap(nullptr, sharedSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        Say(std::string("cannot share work between processes: ") + std::strerror(errno));
        return kExitFailure;
    }
    static_assert(std::atomic<size_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);
    auto* next = new (shared) std::atomic<size_t>(0);
    auto* inHand = reinterpret_cast<std::atomic<int64_t>*>(static_cast<char*>(shared) + kInHandOffset);
    for (unsigned w = 0; w < workers; ++w) new (inHand + w) std::atomic<int64_t>(-1);

    int pipeFds[2] = {-1, -1};
    // The workers' ticks come back even without the display, for the summary.
    if (pipe(pipeFds) != 0) pipeFds[0] = pipeFds[1] = -1;
    std::vector<pid_t> children;
    int rc = kExitOk;
    const pid_t parent = getpid();
    // A caught signal ends the workers with the parent.
    CatchSignalsForCleanup();
    for (unsigned w = 0; w < workers; ++w) {
        const pid_t pid = fork();
        if (pid < 0) {
            Say(std::string("cannot start a worker process: ") + std::strerror(errno));
            rc = kExitFailure;
            break;
        }
        if (pid == 0) {
            // A worker dies with its parent, even one killed outright; the
            // parent may have died before this was set.
            ForgetWorkers();
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) {
                WipeLiveSecrets();
                _exit(kExitFailure);
            }
            if (pipeFds[0] >= 0) close(pipeFds[0]);
            const int wfd = pipeFds[1];
            const int code = RunSome(
                jobs, *next, work,
                [wfd](Tick t) {
                    if (wfd >= 0) [[maybe_unused]]
                        const ssize_t n = write(wfd, &t, sizeof t);
                },
                inHand + w);
            // _exit runs no destructor: the keys this process holds (its
            // own and those it inherited) are wiped here. Tests look at
            // what a worker still holds as it ends.
            WipeLiveSecrets();
            TestStop("worker-exit");
            _exit(code);
        }
        children.push_back(pid);
        AddWorker(pid);
    }
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    if (pipeFds[0] >= 0) {
        // Records are smaller than PIPE_BUF, so each arrives whole.
        Tick t;
        for (;;) {
            const ssize_t n = read(pipeFds[0], &t, sizeof t);
            if (n == static_cast<ssize_t>(sizeof t)) {
                tally(t);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        close(pipeFds[0]);
    }
    for (size_t w = 0; w < children.size(); ++w) {
        int status = 0;
        while (waitpid(children[w], &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != kExitOk) rc = kExitFailure;
        if (WIFSIGNALED(status)) {
            const std::string sig = std::to_string(WTERMSIG(status));
            const int64_t held = inHand[w].load();
            if (held >= 0) tally(Tick{0, 0, 1});
            Say(held >= 0 ? jobs[static_cast<size_t>(held)].in +
                                ": not done: its worker process died of signal " + sig
                          : "a worker process died of signal " + sig);
        }
    }
    ForgetWorkers();
    // Files no worker was left to take.
    for (size_t i = next->load(); i < jobs.size(); ++i) {
        rc = kExitFailure;
        tally(Tick{0, 0, 1});
        Say(jobs[i].in + ": not done: no worker process was left to take it");
    }
    munmap(shared, sharedSize);
    return rc;
}

}  // namespace zeph::host
