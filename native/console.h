// SPDX-License-Identifier: BSD-2-Clause
// The program's voice: its exit codes, its messages on standard error and
// its writes to standard output. Every failure in the program is an
// exception carrying its message; per file it becomes a Status (the
// program's commands.h), for the whole program an exit code, each in one
// place.
#pragma once

#include <stdexcept>
#include <string>

#include "error.h"
#include "text.h"

namespace zeph::host {

// Exit codes. A closed pipe on standard output ends the program as SIGPIPE
// ends any filter (a shell shows 128 + 13), with no message.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,  // a file could not be read, encoded, decoded or written
    kExitUsage = 2,    // a command line that cannot work
};

// The exit status of a failure that ends the whole run, from its code
// (error.h): 2 for a command line that cannot work (UsageError), else 1.
// A failed file within a batch is a Status of its own (commands.h).
int ExitStatusOf(ErrorCode code);

// UsageError (error.h): a command line that cannot work, exit status 2.
// Printable (text.h): what every message makes of untrusted text.

// "zeph: <line>" on standard error in one write, so lines of worker
// processes never mix; over a progress line, that line is cleared first.
// The line is made Printable.
void Say(const std::string& line);

// Set while a progress line may stand on the terminal (batch.cpp).
void SetProgressShown(bool shown);

// Whether Report says a command's notes (--verbose).
void SetVerbose(bool verbose);

// Whether a command's notes are said (--verbose).
bool Verbose();

// Writes all of `text` to standard output; false, with a message, when it
// could not.
bool WriteStdout(const std::string& text);

}  // namespace zeph::host
