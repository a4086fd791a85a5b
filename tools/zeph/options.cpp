// SPDX-License-Identifier: BSD-2-Clause
#include "options.h"

#include <algorithm>

#include "console.h"

namespace zeph::host {
namespace {

// How --help and messages write an option: "-o/--output" or "--kek".
std::string Spelled(const OptionSpec& o)
{
    std::string s;
    // A letter of 0 marks an option with a long form only.
    if (o.letter != 0) {
        s += '-';
        s += o.letter;
        s += '/';
    }
    s += "--";
    s += o.name;
    return s;
}

void Take(ParsedArgs& parsed, const OptionSpec& o, const std::string& value)
{
    // emplace keeps the first value and reports false when the name is already there. Values are
    // filed under the long name, so "-o a --output b" counts as a repeat too.
    if (!parsed.values.emplace(o.name, value).second) throw UsageError(Spelled(o) + ": given more than once");
}

// Optimal string alignment distance: edits, with a swap of neighbours as one.
size_t Distance(const std::string& a, const std::string& b)
{
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row and
    // column 0 compare with an empty prefix, which costs its whole length.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The last two characters are each other's swap, so both are settled for one edit:
            // "kye" to "key" costs 1 here, not the 2 of two substitutions.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::string Suggestion(const std::string& typed, const std::vector<OptionSpec>& options)
{
    std::vector<std::string> names;
    // The dashes are added because `typed` has them too; they also count toward the name length
    // NearMiss looks at.
    for (const OptionSpec& o : options) names.push_back(std::string("--") + o.name);
    const std::string near = NearMiss(typed, names);
    return near.empty() ? "" : "; did you mean '" + near + "'?";
}

}  // namespace

ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& options)
{
    ParsedArgs parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The marker itself is dropped, and every word after it is an operand, even one that
        // starts with a dash.
        if (arg == "--") {
            parsed.operands.insert(parsed.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   args.end());
            break;
        }
        // An empty word and a lone "-" are operands, so arg[1] exists below.
        if (arg.size() < 2 || arg[0] != '-') {
            parsed.operands.push_back(arg);
            continue;
        }
        if (arg[1] == '-') {
            const size_t eq = arg.find('=');
            // The first '=' ends the name: in "--output=a=b" eq is 8, the name is the 6 characters
            // from 2, "output", and the value is "a=b".
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const auto o = std::find_if(options.begin(), options.end(),
                                        [&](const OptionSpec& s) { return name == s.name; });
            // Cutting at eq keeps the value out of the message; without an '=' the whole word is
            // shown.
            if (o == options.end())
                throw UsageError("unknown option '" + arg.substr(0, eq) + "'" +
                                 Suggestion(arg.substr(0, eq), options));
            if (o->argument == nullptr) {
                // Even an empty value, as in "--name=", is refused for a flag.
                if (eq != std::string::npos) throw UsageError("--" + name + ": takes no value");
                ++parsed.flags[o->name];
            } else if (eq != std::string::npos) {
                Take(parsed, *o, arg.substr(eq + 1));
            } else if (i + 1 < args.size()) {
                // The next word is taken as it stands, even "--" or one that looks like an option;
                // advancing i keeps the loop from reading it again.
                Take(parsed, *o, args[++i]);
            } else {
                throw UsageError("--" + name + ": needs a value (" + o->argument + ")");
            }
            continue;
        }
        // One or more letters: flags, the last of which may take a value
        // (the rest of the word, or the next word).
        for (size_t k = 1; k < arg.size(); ++k) {
            const auto o = std::find_if(options.begin(), options.end(),
                                        [&](const OptionSpec& s) { return s.letter == arg[k]; });
            if (o == options.end()) {
                std::string typed = "-";
                typed += arg[k];
                throw UsageError("unknown option '" + typed + "'");
            }
            if (o->argument == nullptr) {
                ++parsed.flags[o->name];
                continue;
            }
            // The rest of the word is the value with nothing stripped, so "-o=x" gives "=x".
            if (k + 1 < arg.size()) {
                Take(parsed, *o, arg.substr(k + 1));
            } else if (i + 1 < args.size()) {
                Take(parsed, *o, args[++i]);
            } else {
                std::string typed = "-";
                typed += arg[k];
                throw UsageError(typed + ": needs a value (" + o->argument + ")");
            }
            // The value used up the word, so no letters are left to read.
            break;
        }
    }
    return parsed;
}

std::string OptionLines(const std::vector<OptionSpec>& options)
{
    constexpr size_t kColumn = 26;
    std::string s;
    for (const OptionSpec& o : options) {
        std::string left = "  ";
        if (o.letter != 0) {
            left += '-';
            left += o.letter;
            left += ", ";
        } else {
            left += "    ";
        }
        left += "--";
        left += o.name;
        if (o.argument != nullptr) {
            left += ' ';
            left += o.argument;
        }
        std::string help = o.help;
        for (size_t start = 0;;) {
            const size_t nl = help.find('\n', start);
            // Pads to column 26, or leaves two spaces after a longer left part: 25 characters grow
            // to 27. On continuation lines `left` is empty and becomes pure indent.
            left.resize(std::max(left.size() + 2, kColumn), ' ');
            s += left;
            s += help.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            s += '\n';
            if (nl == std::string::npos) break;
            left.clear();
            start = nl + 1;
        }
    }
    return s;
}

std::string NearMiss(const std::string& typed, const std::vector<std::string>& names)
{
    std::string best;
    // Starting at 3 means nothing further than two edits is suggested. The strict comparison below
    // keeps the earlier name on a tie, and an empty result means no match.
    size_t bestDistance = 3;
    for (const std::string& n : names) {
        const size_t d = Distance(typed, n);
        // Two edits only for a long name: in a short one they leave too little.
        if (d < bestDistance && (d <= 1 || n.size() >= 6)) {
            best = n;
            bestDistance = d;
        }
    }
    return best;
}

unsigned NumberIn(const std::string& value, unsigned low, unsigned high, const std::string& option)
{
    unsigned long n = 0;
    // Nine digits at most keep n within 999999999, which fits a 32-bit unsigned long; longer input
    // is refused, leading zeros included.
    bool digits = !value.empty() && value.size() <= 9;
    for (const char c : value) {
        if (c < '0' || c > '9') digits = false;
        // n may be meaningless or wrap for bad input, but unsigned arithmetic is defined and
        // `digits` is then false, so it is not used.
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || n < low || n > high)
        throw UsageError(option + ": needs a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", got '" + value + "'");
    // Nothing is lost in the cast, since n is no greater than `high`.
    return static_cast<unsigned>(n);
}

}  // namespace zeph::host
