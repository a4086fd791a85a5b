// SPDX-License-Identifier: BSD-2-Clause
// What a caught signal undoes before the process dies of it: the visible
// temporary name of the output being written, and the worker processes of
// a batch. Everything here is safe to use from a signal handler.
#pragma once

#include <sys/types.h>

struct termios;  // POSIX terminals

namespace zeph::host {

// Installs the handlers for SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE
// (once), unless LeaveSignalsToHost was called.
void CatchSignalsForCleanup();

// For a front end that runs inside another program's process (the Python
// module): the signals and the console are that program's, and nothing here
// takes them (Python's Ctrl-C stays KeyboardInterrupt, its ignored SIGPIPE
// stays ignored). A caught signal then removes no temporary name; Linux's
// outputs are unnamed until they are complete anyway, and the sweep of a
// later run takes what a visible one left. Before any output is opened.
void LeaveSignalsToHost();

// The temporary name `name` in the folder open as `dirFd` is removed if a
// caught signal ends the process before ForgetTemporary. (Windows: `dirFd`
// is the temporary file's own descriptor, and `name` its whole name.)
void RememberTemporary(int dirFd, const char* name);
void ForgetTemporary();

// Terminal settings of the terminal `fd` (the prompt's) that a caught
// signal puts back (echo turned off for a prompt), until ForgetTerminal; a
// stop from the terminal (Ctrl-Z) puts them back while the process is
// stopped, and the prompt's own again when it is continued.
void RememberTerminal(int fd, const struct termios& settings);
void ForgetTerminal();

// Whether the cleanup of a console event is under way on another thread
// (Windows, where the event's handler runs beside the work): the process
// is about to end with the event's status, and the failures the cleanup
// causes (its temporary file closed under a write) are not the user's to
// hear. Linux handles a signal on the thread it stops: never.
bool Ending();
// Waits, while Ending, to be ended by the cleanup (never returns then).
void WaitIfEnding();

// Worker processes that a caught signal terminates too.
void AddWorker(pid_t pid);
void ForgetWorkers();

// Test builds: stops the process (SIGSTOP) at the named point when
// ZEPH_TEST_STOP_AT names it, so that a test can act while it waits there.
// Does nothing in other builds.
void TestStop(const char* point);

}  // namespace zeph::host
