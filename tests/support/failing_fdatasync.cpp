// SPDX-License-Identifier: BSD-2-Clause
// LD_PRELOAD shim for the faults tests (tests/faults/faults.sh): the first
// fdatasync(2) of the process fails with EIO, as a flush meeting a failing
// disk does, and no later call reports it again, as Linux reports a
// writeback error once to each open file: the fsync after it succeeds.
#include <atomic>
#include <cerrno>

extern "C" int fdatasync(int)
{
    static std::atomic<bool> failed{false};
    if (!failed.exchange(true)) {
        errno = EIO;
        return -1;
    }
    return 0;
}
