// SPDX-License-Identifier: BSD-2-Clause
// The command line as the program reads it: options in the forms users of
// gzip and lame expect (-f, -fq, -o FILE, -oFILE, --output FILE,
// --output=FILE, "--" before operands that start with '-'), anywhere among
// the operands. Every mistake is a UsageError in the program's own words.
// A small reader of the program's own, as lz4's and zstd's are: the forms
// and the messages are the program's, and a general parser's would have to
// be bent to them word by word.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "key_sources.h"
#include "secret.h"

namespace zeph::host {

// The commands an option is taken by, one bit each.
enum CommandBit : unsigned {
    kEncode = 1u << 0,
    kDecode = 1u << 1,
    kInfo = 1u << 2,
    kWrapKey = 1u << 3,
    kRekey = 1u << 4,
    kNewKek = 1u << 5,
    kEveryCommand = (1u << 6) - 1,
};

struct OptionSpec {
    char letter;                        // the short form, or 0
    const char* name;                   // the long form, without "--"
    const char* argument;               // what its value is, in words for --help; nullptr for a flag
    const char* help;                   // one line (or more, split at '\n') for --help
    unsigned commands = kEveryCommand;  // CommandBit: which commands take it
    bool secret = false;                // its value is a key: taken out of argv, never kept as text
};

struct ParsedArgs {
    std::map<std::string, std::string> values;  // by long name ("" for a secret's)
    std::map<std::string, Secret> secrets;      // the values of secret options, by long name
    std::map<std::string, int> flags;           // by long name: how often given
    std::vector<std::string> operands;

    bool Has(const std::string& name) const { return flags.count(name) != 0 || values.count(name) != 0; }
    std::string Value(const std::string& name) const
    {
        const auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
};

// Reads `line` (without the program and command names) against `options`.
// An option with a value may be given once; a flag any number of times.
// The value of a secret option is the one held for its word in `line`.
// Throws UsageError for the first mistake on the line, naming the option as
// typed.
ParsedArgs ParseArgs(const CommandLine& line, const std::vector<OptionSpec>& options);
ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& options);

// The option lines of a help page: "  -o, --output FILE   what it does".
std::string OptionLines(const std::vector<OptionSpec>& options);

// The closest of `names` to `typed` when it is a likely slip (a letter
// wrong, missing, extra or two swapped); else "".
std::string NearMiss(const std::string& typed, const std::vector<std::string>& names);

// A whole number in [low, high], or a UsageError naming `option`.
unsigned NumberIn(const std::string& value, unsigned low, unsigned high, const std::string& option);

}  // namespace zeph::host
