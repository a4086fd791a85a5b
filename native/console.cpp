// SPDX-License-Identifier: BSD-2-Clause
#include "console.h"

#include <cerrno>
#include <cstring>

#include "cleanup.h"
#include "platform.h"

namespace zeph::host {
namespace {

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

bool Verbose()
{
    return g_verbose;
}

int ExitStatusOf(ErrorCode code)
{
    switch (code) {
        case ErrorCode::Usage:
            return kExitUsage;
        default:
            return kExitFailure;
    }
}

void Say(const std::string& line)
{
    // A failure the cleanup of a console event caused: the process ends
    // as that event ends it, silently.
    if (Ending()) return;
    const std::string s = (g_progressShown ? "\r\033[K" : "") + ("zeph: " + Printable(line)) + "\n";
    [[maybe_unused]] const std::ptrdiff_t n = WriteSome(2, s.data(), s.size());
}

// Output lost on a full device must not pass for success. (A closed pipe
// ends the program with SIGPIPE before write returns.)
bool WriteStdout(const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        const std::ptrdiff_t n = WriteSome(1, text.data() + at, text.size() - at);
        if (n <= 0) {
            Say(std::string("stdout: ") + (n < 0 ? std::strerror(errno) : "write made no progress"));
            return false;
        }
        at += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zeph::host
