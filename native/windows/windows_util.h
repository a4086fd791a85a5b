// SPDX-License-Identifier: BSD-2-Clause
// What the Windows implementations of platform.h, file_io.h, cleanup.h and
// workers.h share: UTF-8 and UTF-16 names, errno from the system's error
// codes, and the cleanup of a console event. Windows builds only.
#pragma once

#include <windows.h>

#include <string>

namespace zeph::host {

std::wstring WideOf(const std::string& utf8);
std::string Utf8Of(const wchar_t* wide, size_t size);
inline std::string Utf8Of(const std::wstring& wide)
{
    return Utf8Of(wide.data(), wide.size());
}

// The name as the system's wide calls take it: an absolute path too long
// for the old limit (MAX_PATH) gets the \\?\ prefix, which lifts it.
std::wstring SystemPath(const std::string& utf8);

// errno for the system's error `code` (GetLastError), so that strerror says
// it in the same words as on Linux; also sets errno.
int SetErrnoFrom(DWORD code);

// Whether `base` (a name within its folder) is one of the device names
// every folder has (NUL, CON, PRN, AUX, COM1-9, LPT1-9; any case, with or
// without an extension).
bool IsDeviceName(const std::string& base);
// CON, CONIN$, CONOUT$: the console.
bool IsConsoleName(const std::string& base);

// The last part of a name and the folder before it; either separator.
std::string BaseOf(const std::string& path);
std::string DirectoryOf(const std::string& path);

// The input mode of the console `input` (the prompt's CONIN$) that a
// console event puts back (echo turned off for a prompt), until
// ForgetConsoleMode.
void RememberConsoleMode(HANDLE input, DWORD mode);
void ForgetConsoleMode();

// The job object the worker processes run in: closing it (or the parent
// ending) ends them.
void RememberWorkerJob(HANDLE job);

// Where each worker notes the temporary file it is writing, in memory the
// batch shares (`count` slots of `size` characters), so that a parent that
// ends its workers removes their temporaries too: ShareTemporaryName in a
// worker (its own slot), RememberWorkerSlots in the parent (nullptr: none).
inline constexpr size_t kTemporarySlotSize = 1024;
void ShareTemporaryName(wchar_t* slot);
void RememberWorkerSlots(wchar_t* slots, size_t count);

// What a console event or a closed pipe does before the process ends:
// removes the output's temporary file, puts the console's mode back and
// ends the workers. Safe to call from any thread.
void CleanUpNow();
// Whether CleanUpNow has begun: the process is about to end, and says
// nothing more.
bool Ending();

// A write to a closed pipe on standard output or error: ends the process
// quietly, as SIGPIPE ends it on Linux, after CleanUpNow.
[[noreturn]] void EndOnClosedPipe();

}  // namespace zeph::host
