// SPDX-License-Identifier: BSD-2-Clause
#include "options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <optional>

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

// What a word typed where an option may stand says when it is no option
// of ours: "--" and the name for a long one, else its first unknown letter.
std::string Unknown(const std::string& word, const std::vector<OptionSpec>& options)
{
    if (word.compare(0, 2, "--") == 0) {
        const std::string typed = word.substr(0, word.find('='));
        return "unknown option '" + typed + "'" + Suggestion(typed, options);
    }
    size_t k = 1;
    for (const OptionSpec* o;
         k + 1 < word.size() && (o = ByLetter(options, word[k])) != nullptr && o->argument == nullptr;)
        ++k;
    return "unknown option '-" + word.substr(k, 1) + "'";
}

// CLI11 reads a few words differently from the forms the program promises:
// a word starting with '-' whose next character it does not take for an
// option letter ("-!", "-1", "---x", and "-f!" after the flags of a group)
// it takes for an operand; with "--kek=" (an empty value) it takes the next
// word as the value; "--force=", "--force={}" and "--force=true" are to it
// the flag given plainly. Such words are handed to it in a form it reads as
// the program means them (an unknown long option, a marked empty value, a
// value the flag refuses) and given back as typed wherever they end up. The
// marker holds a NUL, which no word of a command line can.
const std::string kMark("\0zeph", 5);

// Whether CLI11 takes "-c" for an option when no option has that letter
// (it takes "-1" for a negative number, so an operand).
bool LetterStart(char c)
{
    return CLI::detail::valid_first_char(c) && !(c >= '0' && c <= '9');
}

class Reading {
public:
    enum class Wrong { kNothing, kMissingValue, kOther };

    Reading(const std::vector<std::string>& args, const std::vector<OptionSpec>& options) : options_(options)
    {
        CLI::App app;
        app.set_help_flag();  // the program's help pages are its own
        app.allow_extras(false);
        // Options are -x and --name everywhere: CLI11 would also take /name
        // on Windows, and an absolute name such as /tmp/a.mp3 with it.
        app.allow_windows_style_options(false);
        std::vector<CLI::Option*> opts;
        for (const OptionSpec& o : options) {
            std::string names = "--" + std::string(o.name);
            if (o.letter != 0) names = std::string("-") + o.letter + "," + names;
            CLI::Option* opt = o.argument == nullptr ? app.add_flag(names) : app.add_option(names);
            if (o.argument == nullptr)
                opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->disable_flag_override();
            else
                opt->multi_option_policy(CLI::MultiOptionPolicy::Throw)->type_name(o.argument);
            opts.push_back(opt);
        }
        // Operands: CLI11 hands a positional words while it is short of its
        // least count, so the least is "all of them"; without extra
        // arguments allowed it keeps "[a,b]" one word, as the name it is.
        constexpr int kAll = CLI::detail::expected_max_vector_size;
        CLI::Option* operands = app.add_option("operands")
                                    ->expected(kAll, kAll)
                                    ->allow_extra_args(false)
                                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

        std::vector<std::string> words;
        for (size_t i = 0; i < args.size(); ++i) words.push_back(Prepared(args[i], i));
        std::reverse(words.begin(), words.end());  // CLI11 reads from the back
        std::optional<std::string> thrown;
        try {
            app.parse(words);
        } catch (const CLI::ParseError& e) {
            thrown = e.what();
        }
        if (!thrown) {
            for (size_t i = 0; i < options.size(); ++i) {
                if (opts[i]->count() == 0) continue;
                if (options[i].argument == nullptr)
                    parsed_.flags[options[i].name] = static_cast<int>(opts[i]->count());
                else
                    parsed_.values[options[i].name] = Restored(opts[i]->results().front());
            }
            for (const std::string& w : operands->results()) parsed_.operands.push_back(Restored(w));
            return;
        }
        wrong_ = Wrong::kOther;
        if (const std::vector<std::string> extra = app.remaining(); !extra.empty()) {
            message_ = Unknown(Restored(extra.front()), options);
            return;
        }
        // Given twice: the first option whose second value CLI11 read.
        std::map<const CLI::Option*, int> seen;
        for (const CLI::Option* opt : app.parse_order())
            for (size_t i = 0; i < options.size(); ++i)
                if (opts[i] == opt && options[i].argument != nullptr && ++seen[opt] == 2) {
                    message_ = Spelled(options[i]) + ": given more than once";
                    return;
                }
        for (size_t i = 0; i < options.size(); ++i) {
            const OptionSpec& o = options[i];
            if (o.argument == nullptr && *thrown == CLI::ArgumentMismatch::FlagOverride(o.name).what()) {
                message_ = std::string("--") + o.name + ": takes no value";
                return;
            }
            // Short of its value: the last word names it, long or short.
            if (o.argument != nullptr &&
                *thrown == CLI::ArgumentMismatch::TypedAtLeast(opts[i]->get_name(), 1, o.argument).what()) {
                const std::string& last = args.back();
                const std::string typed =
                    last.compare(0, 2, "--") == 0 ? "--" + std::string(o.name) : std::string("-") + o.letter;
                message_ = typed + ": needs a value (" + o.argument + ")";
                wrong_ = Wrong::kMissingValue;
                return;
            }
        }
        message_ = *thrown;  // nothing the table allows should reach here
    }

    Wrong wrong() const { return wrong_; }
    const ParsedArgs& parsed() const { return parsed_; }
    [[noreturn]] void Throw() const { throw UsageError(message_); }

private:
    std::string Prepared(const std::string& arg, size_t index)
    {
        std::string word = arg;
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            const size_t eq = arg.find('=');
            const OptionSpec* o = eq == std::string::npos ? nullptr : ByName(options_, arg.substr(2, eq - 2));
            const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
            if (!LetterStart(arg[2]))
                word = std::string("--") + kMark + std::to_string(index);
            else if (o != nullptr && o->argument == nullptr &&
                     (value.empty() || value == "{}" || value == "true"))
                word = arg.substr(0, eq + 1) + kMark + std::to_string(index);
            else if (o != nullptr && o->argument != nullptr && value.empty())
                word = arg + kMark;
        } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
            for (size_t k = 1; k < arg.size(); ++k) {
                const OptionSpec* o = ByLetter(options_, arg[k]);
                if (o == nullptr && !LetterStart(arg[k]))
                    word = std::string("--") + kMark + std::to_string(index);
                if (o == nullptr || o->argument != nullptr) break;
            }
        }
        if (word != arg) given_[word] = arg;
        return word;
    }

    std::string Restored(const std::string& word) const
    {
        if (word == kMark) return "";
        const auto it = given_.find(word);
        return it == given_.end() ? word : it->second;
    }

    const std::vector<OptionSpec>& options_;
    std::map<std::string, std::string> given_;  // a word as handed to CLI11 -> as typed
    ParsedArgs parsed_;
    Wrong wrong_ = Wrong::kNothing;
    std::string message_;
};

}  // namespace

ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& options)
{
    const Reading whole(args, options);
    if (whole.wrong() == Reading::Wrong::kNothing) return whole.parsed();
    // Short of a value at the end, with nothing wrong before.
    if (whole.wrong() == Reading::Wrong::kMissingValue) whole.Throw();
    // CLI11 names an unknown option only once the whole line is read, and a
    // repeated one only when it hands out the values; the program names the
    // first mistake on the line. That is where the shortest beginning of the
    // line that CLI11 refuses ends (one cut off before a value it needs is
    // no mistake: the value follows).
    size_t good = 0;
    size_t bad = args.size();
    while (bad - good > 1) {
        const size_t mid = good + (bad - good) / 2;
        const Reading part({args.begin(), args.begin() + static_cast<std::ptrdiff_t>(mid)}, options);
        (part.wrong() == Reading::Wrong::kOther ? bad : good) = mid;
    }
    Reading({args.begin(), args.begin() + static_cast<std::ptrdiff_t>(bad)}, options).Throw();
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
