// SPDX-License-Identifier: BSD-2-Clause
// cleanup.h on Windows: Ctrl-C, Ctrl-Break and a closed console (or a
// logoff or shutdown) reach a handler on a thread of their own, which
// removes the output's temporary file, puts the console's mode back and
// ends the process with the status a shell shows for the signal on Linux
// (130 for Ctrl-C and Ctrl-Break, 129 for the others). Workers run in a job
// object that ends them when the parent ends.
#include <windows.h>
// After windows.h.
#include <io.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cleanup.h"

#include <atomic>
#include "windows_util.h"

namespace zeph::host {
namespace {

// Long enough for any name the system takes (32767 UTF-16 units).
wchar_t g_tempName[32768];
HANDLE volatile g_tempHandle = INVALID_HANDLE_VALUE;
volatile LONG g_tempSet = 0;

DWORD g_consoleMode = 0;
HANDLE g_consoleInput = INVALID_HANDLE_VALUE;
volatile LONG g_consoleSet = 0;

HANDLE volatile g_workerJob = nullptr;
wchar_t* volatile g_ownSlot = nullptr;
wchar_t* volatile g_workerSlots = nullptr;
volatile size_t g_workerSlotCount = 0;

BOOL WINAPI OnConsoleEvent(DWORD event)
{
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            CleanUpNow();
            TerminateProcess(GetCurrentProcess(), 130);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            CleanUpNow();
            TerminateProcess(GetCurrentProcess(), 129);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

volatile LONG g_ending = 0;

bool Ending()
{
    return InterlockedCompareExchange(&g_ending, 0, 0) != 0;
}

void CleanUpNow()
{
    InterlockedExchange(&g_ending, 1);
    if (InterlockedCompareExchange(&g_tempSet, 0, 0) != 0) {
        // Deleted, then closed here rather than when the process ends, so
        // that it is gone before anyone sees the process end.
        DeleteFileW(g_tempName);
        if (g_tempHandle != INVALID_HANDLE_VALUE) CloseHandle(g_tempHandle);
    }
    if (InterlockedCompareExchange(&g_consoleSet, 0, 0) != 0) SetConsoleMode(g_consoleInput, g_consoleMode);
    if (g_workerJob != nullptr) {
        TerminateJobObject(g_workerJob, 130);
        // Until they are gone (a moment), so that their files are closed.
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION active{};
        for (int i = 0; i < 2000 &&
                        QueryInformationJobObject(g_workerJob, JobObjectBasicAccountingInformation, &active,
                                                  sizeof active, nullptr) &&
                        active.ActiveProcesses > 0;
             ++i)
            Sleep(1);
        // Removed even while a dying worker holds them open: they are
        // shared for deletion, and go when the last handle closes.
        wchar_t* const slots = g_workerSlots;
        for (size_t i = 0; slots != nullptr && i < g_workerSlotCount; ++i) {
            const wchar_t* name = slots + i * kTemporarySlotSize;
            if (name[0] != 0) DeleteFileW(name);
        }
    }
}

void WaitIfEnding()
{
    while (Ending()) Sleep(INFINITE);
}

void EndOnClosedPipe()
{
    CleanUpNow();
    TerminateProcess(GetCurrentProcess(), 1);
    for (;;) {
    }
}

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
        SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
        return true;
    }();
    (void)installed;
}

void RememberTemporary(int fd, const char* name)
{
    if (g_leftToHost) return;  // no handler reads it; threads may be writing outputs at once
    CatchSignalsForCleanup();
    InterlockedExchange(&g_tempSet, 0);
    g_tempHandle = fd >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(fd)) : INVALID_HANDLE_VALUE;
    const std::wstring wide = SystemPath(name);
    if (wide.size() >= std::size(g_tempName)) return;
    std::memcpy(g_tempName, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    InterlockedExchange(&g_tempSet, 1);
    if (wchar_t* slot = g_ownSlot; slot != nullptr && wide.size() < kTemporarySlotSize) {
        // The first character last: the parent reads a whole name or none.
        std::memcpy(slot + 1, wide.c_str() + 1, wide.size() * sizeof(wchar_t));
        MemoryBarrier();
        slot[0] = wide[0];
    }
}

void ForgetTemporary()
{
    if (g_leftToHost) return;
    InterlockedExchange(&g_tempSet, 0);
    if (wchar_t* slot = g_ownSlot; slot != nullptr) slot[0] = 0;
}

void ShareTemporaryName(wchar_t* slot)
{
    g_ownSlot = slot;
}

void RememberWorkerSlots(wchar_t* slots, size_t count)
{
    g_workerSlotCount = 0;
    g_workerSlots = slots;
    g_workerSlotCount = count;
}

void RememberConsoleMode(HANDLE input, DWORD mode)
{
    CatchSignalsForCleanup();
    g_consoleMode = mode;
    g_consoleInput = input;
    InterlockedExchange(&g_consoleSet, 1);
}

void ForgetConsoleMode()
{
    InterlockedExchange(&g_consoleSet, 0);
}

void RememberWorkerJob(HANDLE job)
{
    CatchSignalsForCleanup();
    g_workerJob = job;
}

// The job object ends the workers; nothing to keep per process.
void AddWorker(pid_t)
{
    CatchSignalsForCleanup();
}

void ForgetWorkers() {}

// Test builds: at the named point, makes the file ZEPH_TEST_STOP_FILE names
// and waits while it is there, so that a test can act while the process
// waits (Windows has no SIGSTOP). Does nothing in other builds.
void TestStop([[maybe_unused]] const char* point)
{
#if defined(ZEPH_TEST_SEAMS)
    const char* at = std::getenv("ZEPH_TEST_STOP_AT");
    const char* flag = std::getenv("ZEPH_TEST_STOP_FILE");
    if (at == nullptr || flag == nullptr || std::strcmp(at, point) != 0) return;
    const std::wstring name = SystemPath(flag);
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    while (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) Sleep(10);
#endif
}

}  // namespace zeph::host
