// SPDX-License-Identifier: BSD-2-Clause
// Where the program's keys come from, and what keeps them from leaking:
// the values of the key options taken out of argv before anything else
// sees them, key files, the environment (ZEPH_KEK, ZEPH_WRAPPED_KEY),
// a prompt without echo; and a process that others may not dump or trace.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "secret.h"

namespace zeph::host {

// The words after the program's name, with the values of the key options
// taken out: such a word is "" here (for --kek=VALUE, "--kek="), and its
// value is held by its index.
struct CommandLine {
    std::vector<std::string> words;
    std::map<size_t, Secret> held;
};

// Takes the value of each of `keyOptions` (long names, without "--") given
// as --NAME VALUE or --NAME=VALUE before a "--" out of argv: held in the
// result, and overwritten in argv, so that /proc/PID/cmdline (the
// parent's, and every forked worker's, which shares the same argv memory)
// shows them only for the moment before this runs. Throws UsageError for
// key text far longer than any key.
CommandLine TakeCommandLine(int argc, char** argv, const std::vector<std::string>& keyOptions);

// ZEPH_KEK and ZEPH_WRAPPED_KEY, read once, wiped from the environment's
// memory and removed from it, so that no process started later inherits
// them. Empty when not set.
void TakeKeysFromEnvironment();
const Secret& KekFromEnvironment();
const Secret& WrappedKeyFromEnvironment();
bool KekInEnvironment();
bool WrappedKeyInEnvironment();

// Wipes every key held here (the program is done with them).
void ForgetKeySources();

// The first line of `path`, without its line end; warns on standard error
// when others may read the file. Throws Failure when it cannot be read, and
// when it belongs to another user (root's files are taken).
Secret KeyFromFile(const std::string& path);

// Asks on standard error and reads a line from standard input (a terminal)
// with echo off.
Secret KeyFromPrompt(const std::string& prompt);

}  // namespace zeph::host
