// SPDX-License-Identifier: BSD-2-Clause
// The program's commands and their options, each declared once: the
// command line is read, the help pages are written and the completions
// and man pages are checked (tests/cli) from these tables.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace zeph::host {

struct Command {
    const char* name;
    CommandBit bit;
    const char* summary;  // a line for `zeph --help`
    const char* usage;
    const char* about;     // what it does, before the options
    const char* keys;      // the key rule, after the options
    const char* examples;  // last
    int (*run)(const ParsedArgs&);
};

// Every option of every command, in the order the help pages list them.
// An option whose help differs between commands has a row for each.
const std::vector<OptionSpec>& OptionTable();

const std::vector<Command>& CommandTable();

// The rows of OptionTable that `command` takes.
std::vector<OptionSpec> OptionsOf(const Command& command);

// The long names of the options that carry a secret, in any command.
std::vector<std::string> SecretOptionNames();

const Command* FindCommand(const std::string& name);

// The commands' names, and "help".
std::vector<std::string> CommandNames();

std::string ProgramHelp();
std::string CommandHelp(const Command& command);

}  // namespace zeph::host
