// SPDX-License-Identifier: BSD-2-Clause
// The command line as the program reads it: options in the forms users of
// gzip and lame expect (-f, -fq, -o FILE, -oFILE, --output FILE,
// --output=FILE, "--" before operands that start with '-'), anywhere among
// the operands. Every mistake is a UsageError in the program's own words.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zeph::host {

struct OptionSpec {
    char letter;           // the short form, or 0
    const char* name;      // the long form, without "--"
    const char* argument;  // what its value is, in words for --help; nullptr for a flag
    const char* help;      // one line (or more, split at '\n') for --help
};

struct ParsedArgs {
    std::map<std::string, std::string> values;  // by long name
    std::map<std::string, int> flags;           // by long name: how often given
    std::vector<std::string> operands;

    bool Has(const std::string& name) const { return flags.count(name) != 0 || values.count(name) != 0; }
    std::string Value(const std::string& name) const
    {
        const auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
};

// Reads `args` (without the program and command names) against `options`.
// An option with a value may be given once; a flag any number of times.
// Throws UsageError naming the option as typed.
ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& options);

// The option lines of a help page: "  -o, --output FILE   what it does".
std::string OptionLines(const std::vector<OptionSpec>& options);

// The closest of `names` to `typed` when it is a likely slip (a letter
// wrong, missing, extra or two swapped); else "".
std::string NearMiss(const std::string& typed, const std::vector<std::string>& names);

// A whole number in [low, high], or a UsageError naming `option`.
unsigned NumberIn(const std::string& value, unsigned low, unsigned high, const std::string& option);

}  // namespace zeph::host
