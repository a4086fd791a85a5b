// SPDX-License-Identifier: BSD-2-Clause
// Where the program's keys come from, and what keeps them from leaking:
// the values of the key options taken out of argv before anything else
// sees them, key files, the environment (ZEPH_KEK, ZEPH_WRAPPED_KEY),
// a prompt without echo; and a process that others may not dump or trace.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "keys.h"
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

// The variables naming key files, ZEPH_KEK_FILE and ZEPH_WRAPPED_KEY_FILE
// (names, not keys: they stay in the environment).
inline constexpr char kKekFileVariable[] = "ZEPH_KEK_FILE";
inline constexpr char kWrappedKeyFileVariable[] = "ZEPH_WRAPPED_KEY_FILE";

// The user's own key file: $XDG_CONFIG_HOME/zeph/keys, else
// $HOME/.config/zeph/keys; "" where neither is set, and on Windows (which
// has no such folder for it).
std::string UserKeyFilePath();

// What a key file of several keys gave: each line a KEK (10 hex digits) or
// a WrappedKeyBlock (32), blank lines and # comments left out.
struct KeyFileKeys {
    bool present = false;  // the file exists
    std::string refused;   // why it was not used: "" when it was
    KeyArg ring;           // Kind::Ring, its keys in the file's order
};
// Refused as ssh refuses a private key others could read: a file that is
// not the user's own, that group or others may read or write, that is not
// a regular file, or with a line that is no key (named by its number).
// Checked on what was opened.
KeyFileKeys KeysFromKeyFile(const std::string& path);

// A key of the kind given from the first line of a key file, checked (10 or
// 32 hex digits), as --kek-file and --wrapped-key-file read it; Failure
// (naming `path`) when it cannot be read or is no such key. `warning` gets
// what KeyFromFile would say on standard error.
KeyArg KeyArgFromFile(const std::string& path, bool kek, std::string* warning = nullptr);

// Asks on the terminal (AskOnTerminal, platform.h), whatever the standard
// streams are, and reads a line with echo off; with `twice` (a key that
// will make a new file, where a typing slip would lock it) asks again and
// throws UsageError when the two differ. False when there is no terminal.
bool KeyFromPrompt(const std::string& prompt, bool twice, Secret& key);

}  // namespace zeph::host
