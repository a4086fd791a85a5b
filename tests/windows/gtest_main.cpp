// SPDX-License-Identifier: BSD-2-Clause
// main() of the unit tests built for Windows. A thread-safe gtest on Windows
// gives each thread that reports results a second thread that waits for it
// to end. One still waiting when the process exits makes wine 8's 32-bit
// loader die of SIGSEGV, once in a few hundred exits, after the tests have
// passed. So the tests run on a thread of their own, and main returns only
// when no other thread is left: the watcher ends soon after its thread.
#include <windows.h>

#include <tlhelp32.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

// Waits for every other thread of the process to end, up to about five
// seconds in all: a thread that stays only brings the race back.
void WaitForOtherThreads()
{
    const DWORD self = GetCurrentThreadId();
    const DWORD process = GetCurrentProcessId();
    for (int round = 0; round < 100; ++round) {
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return;
        bool others = false;
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
            const HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, entry.th32ThreadID);
            if (thread == nullptr) continue;
            if (WaitForSingleObject(thread, 50) == WAIT_TIMEOUT) others = true;
            CloseHandle(thread);
        }
        CloseHandle(snapshot);
        if (!others) return;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int status = 1;
    std::thread tests([&] {
        testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    });
    tests.join();
    WaitForOtherThreads();
    return status;
}
