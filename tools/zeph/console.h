// SPDX-License-Identifier: BSD-2-Clause
// The program's voice: its exit codes, its messages on standard error, a
// command's result on the standard streams, and the one error a command
// line can have. Every failure in the program is an exception carrying its
// message; per file it becomes a Status (commands.h), for the whole
// program an exit code, each in one place.
#pragma once

#include <stdexcept>
#include <string>

#include "commands.h"

namespace zeph::host {

// Exit codes. A closed pipe on standard output ends the program as SIGPIPE
// ends any filter (a shell shows 128 + 13), with no message.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,  // a file could not be read, encoded, decoded or written
    kExitUsage = 2,    // a command line that cannot work
};

// A command line that cannot work; `what` says why, as the user typed it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `text` as it may stand on a terminal: every control character (C0, DEL,
// and C1 as UTF-8 or as a lone byte) and every byte that is not part of
// well-formed UTF-8 spelled as \n, \t, \r or \xHH, so that a file name or
// a header field can neither forge a message line nor drive the terminal.
std::string Printable(const std::string& text);

// "zeph: <line>" on standard error in one write, so lines of worker
// processes never mix; over a progress line, that line is cleared first.
// The line is made Printable.
void Say(const std::string& line);

// Set while a progress line may stand on the terminal (batch.cpp).
void SetProgressShown(bool shown);

// Whether Report says a command's notes (--verbose).
void SetVerbose(bool verbose);

// Prints a command's warnings, notes, message and output; its exit code,
// kExitFailure when the output could not be written.
int Report(const Status& st);

// Writes all of `text` to standard output; false, with a message, when it
// could not.
bool WriteStdout(const std::string& text);

}  // namespace zeph::host
