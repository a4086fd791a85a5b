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
    if (o.letter != 0) {
        s += '-';
        s += o.letter;
        s += '/';
    }
    s += "--";
    s += o.name;
    return s;
}

// Optimal string alignment distance: edits, with a swap of neighbours as one.
size_t Distance(const std::string& a, const std::string& b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::string Suggestion(const std::string& typed, const std::vector<OptionSpec>& options)
{
    std::vector<std::string> names;
    for (const OptionSpec& o : options) names.push_back(std::string("--") + o.name);
    const std::string near = NearMiss(typed, names);
    return near.empty() ? "" : "; did you mean '" + near + "'?";
}

const OptionSpec* ByLetter(const std::vector<OptionSpec>& options, char letter)
{
    const auto o =
        std::find_if(options.begin(), options.end(), [&](const OptionSpec& s) { return s.letter == letter; });
    return o == options.end() ? nullptr : &*o;
}

const OptionSpec* ByName(const std::vector<OptionSpec>& options, const std::string& name)
{
    const auto o =
        std::find_if(options.begin(), options.end(), [&](const OptionSpec& s) { return name == s.name; });
    return o == options.end() ? nullptr : &*o;
}

// The mistake a line holds, as the first word that makes one says it.
[[noreturn]] void Wrong(const std::string& message)
{
    throw UsageError(message);
}

class Reader {
public:
    Reader(const CommandLine& line, const std::vector<OptionSpec>& options) : line_(line), options_(options)
    {
    }

    ParsedArgs Read()
    {
        const std::vector<std::string>& words = line_.words;
        for (size_t i = 0; i < words.size(); ++i) {
            const std::string& w = words[i];
            if (w == "--") {
                for (++i; i < words.size(); ++i) parsed_.operands.push_back(words[i]);
                break;
            }
            if (w.size() < 2 || w[0] != '-') {
                parsed_.operands.push_back(w);
            } else if (w[1] == '-') {
                Long(i);
            } else {
                Short(i);
            }
        }
        return parsed_;
    }

private:
    // --name, --name=VALUE, --name VALUE.
    void Long(size_t& i)
    {
        const std::string& w = line_.words[i];
        const size_t eq = w.find('=');
        const std::string typed = w.substr(0, eq);
        const OptionSpec* o = ByName(options_, typed.substr(2));
        if (o == nullptr) Wrong("unknown option '" + typed + "'" + Suggestion(typed, options_));
        if (o->argument == nullptr) {
            if (eq != std::string::npos) Wrong(typed + ": takes no value");
            ++parsed_.flags[o->name];
            return;
        }
        if (eq != std::string::npos) {
            Take(*o, i, w.substr(eq + 1));
            return;
        }
        if (i + 1 == line_.words.size()) Wrong(typed + ": needs a value (" + o->argument + ")");
        ++i;
        Take(*o, i, line_.words[i]);
    }

    // -f, -fq, -oFILE, -fo FILE.
    void Short(size_t& i)
    {
        const std::string& w = line_.words[i];
        for (size_t k = 1; k < w.size(); ++k) {
            const OptionSpec* o = ByLetter(options_, w[k]);
            if (o == nullptr) Wrong("unknown option '-" + w.substr(k, 1) + "'");
            if (o->argument == nullptr) {
                ++parsed_.flags[o->name];
                continue;
            }
            if (k + 1 < w.size()) {
                Take(*o, i, w.substr(k + 1));
                return;
            }
            if (i + 1 == line_.words.size())
                Wrong("-" + w.substr(k, 1) + ": needs a value (" + o->argument + ")");
            ++i;
            Take(*o, i, line_.words[i]);
            return;
        }
    }

    // The value of `o`, from word `i`: as typed, or the key held for it.
    void Take(const OptionSpec& o, size_t i, const std::string& value)
    {
        if (parsed_.values.count(o.name) != 0) Wrong(Spelled(o) + ": given more than once");
        parsed_.values[o.name] = o.secret ? std::string() : value;
        if (!o.secret) return;
        const auto held = line_.held.find(i);
        parsed_.secrets[o.name] = held != line_.held.end() ? held->second : Secret(value);
    }

    const CommandLine& line_;
    const std::vector<OptionSpec>& options_;
    ParsedArgs parsed_;
};

}  // namespace

ParsedArgs ParseArgs(const CommandLine& line, const std::vector<OptionSpec>& options)
{
    return Reader(line, options).Read();
}

ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& options)
{
    CommandLine line;
    line.words = args;
    return ParseArgs(line, options);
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
    bool digits = !value.empty() && value.size() <= 9;
    for (const char c : value) {
        if (c < '0' || c > '9') digits = false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || n < low || n > high)
        throw UsageError(option + ": needs a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", got '" + value + "'");
    return static_cast<unsigned>(n);
}

}  // namespace zeph::host
