// SPDX-License-Identifier: BSD-2-Clause
// The worker processes of a batch (batch.h: RunAll with --jobs N): the
// library allows one call at a time per process, so parallel work is
// processes, never threads. How they are started and watched is the
// system's business (posix/workers.cpp, windows/workers.cpp); what each
// runs is RunSome, with the parent's plan and work: a fork inherits them, a
// worker started anew (Windows) is handed them through a pipe and never
// reads a command line of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "batch.h"

namespace zeph::host {

// What a worker tells the parent: bytes read, files finished and failed.
struct Tick {
    int64_t bytes;
    int32_t done, failed;
};

// What `next` is set to so that no job is taken after it: far past any
// count of jobs, and far from wrapping as workers go on adding to it.
inline constexpr size_t kStopped = std::numeric_limits<size_t>::max() / 2;

// Runs the jobs whose turn `next` hands out, one after the other; a worker
// notes in `inHand` the job it has, so that the parent can name its file
// should the worker die. Every result is reported and recorded (batch.cpp).
int RunSome(const std::vector<Job>& jobs, std::atomic<size_t>& next, const Work& work,
            const std::function<void(Tick)>& tick, std::atomic<int64_t>* inHand = nullptr);

// Runs every job in `workers` processes (2 or more, at most one per job);
// `tally` is told each worker's ticks, and a failed job for every job a
// worker died with or no worker was left to take. kExitOk when all
// succeeded, else kExitFailure.
int RunInWorkers(const std::vector<Job>& jobs, const Work& work, unsigned workers,
                 const std::function<void(Tick)>& tally);

// Where this process is a worker started anew for a batch (Windows, with
// its hidden argument): runs the jobs its parent hands it and ends, never
// returning. Else returns at once (always, where workers are forks).
void RunIfWorker(int argc, char** argv);

}  // namespace zeph::host
