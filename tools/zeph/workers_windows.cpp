// SPDX-License-Identifier: BSD-2-Clause
// workers.h on Windows, for now: the jobs one after another in this
// process (docs/platforms.md).
#include "workers.h"

namespace zeph::host {

int RunInWorkers(const std::vector<Job>& jobs, const JobRunner& run, unsigned,
                 const std::function<void(Tick)>& tally)
{
    std::atomic<size_t> next{0};
    return RunSome(jobs, next, run, tally);
}

}  // namespace zeph::host
