// SPDX-License-Identifier: BSD-2-Clause
#include "console.h"

#include <cerrno>
#include <cstring>

#include "platform.h"

namespace zeph::host {
namespace {

// Messages go to standard error through Say, which escapes them, while a command's result goes to
// standard output unescaped through WriteStdout. Report joins the two for a finished command and
// turns its Status into the exit code. The two flags are process-wide, without a lock: the setters
// change them, and Say and Report read them.
bool g_progressShown = false;
bool g_verbose = false;

}  // namespace

void SetProgressShown(bool shown)
{
    g_progressShown = shown;
}

void SetVerbose(bool verbose)
{
    g_verbose = verbose;
}

std::string Printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char c) {
        static constexpr char kDigits[] = "0123456789abcdef";
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += text[i++];
            continue;
        }
        // A well-formed UTF-8 sequence stays, unless it is a C1 control.
        const size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
        // The length test comes first, so a sequence cut off by the end of the text is never read
        // past it.
        bool whole = n > 0 && i + n <= text.size();
        for (size_t k = 1; whole && k < n; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (whole && n == 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            whole = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogate
        }
        if (whole && n == 4) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // F0 with a second byte below 90 is overlong; F4 with 90 or more lies past U+10FFFF.
            whole = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        // C2 80 to C2 9F encode the C1 controls. C2 9B fails here and comes out as \xc2\x9b, one
        // byte per pass.
        if (whole && !(n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        // Only the lead byte is consumed, so the next one is judged afresh: E2 41 gives \xe2A.
        escape(c);
        ++i;
    }
    return out;
}

void Say(const std::string& line)
{
    // The clearing sequence is added outside Printable, which would otherwise spell out its
    // control characters.
    const std::string s = (g_progressShown ? "\r\033[K" : "") + ("zeph: " + Printable(line)) + "\n";
    [[maybe_unused]] const std::ptrdiff_t n = WriteSome(2, s.data(), s.size());
}

// Output lost on a full device must not pass for success. (A closed pipe
// ends the program with SIGPIPE before write returns.)
bool WriteStdout(const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        const std::ptrdiff_t n = WriteSome(1, text.data() + at, text.size() - at);
        // Zero counts as failure too, or the loop would never end.
        if (n <= 0) {
            Say(std::string("stdout: ") + (n < 0 ? std::strerror(errno) : "write made no progress"));
            return false;
        }
        at += static_cast<size_t>(n);
    }
    return true;
}

int Report(const Status& st)
{
    for (const std::string& w : st.warnings) Say("warning: " + w);
    if (g_verbose)
        for (const std::string& n : st.notes) Say(n);
    // A failed command's output is not printed, only its message.
    if (st.code != kExitOk) {
        Say(st.message);
        return st.code;
    }
    return WriteStdout(st.output) ? kExitOk : kExitFailure;
}

}  // namespace zeph::host
