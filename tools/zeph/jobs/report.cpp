// SPDX-License-Identifier: BSD-2-Clause
#include "report.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console.h"
#include "file_header.h"
#include "keys.h"
#include "platform.h"

namespace zeph::host {
namespace {

int reportFd = -1;
std::string reportName, reportCommand, machine;
bool reportFailed = false;

std::string Number(int64_t v)
{
    return std::to_string(v);
}

}  // namespace

namespace {

// Reads `size` bytes at `offset`, all of them or fail.
bool ReadFully(int fd, char* out, size_t size, int64_t offset)
{
    while (size > 0) {
        const std::ptrdiff_t n = ReadAt(fd, out, size, offset);
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Whether the `size` bytes of `fd` end as a report does: a line that
// opens with '{', ends with '}' and a newline. Only the last line is read
// (a report grows with every run), and a line longer than any record is
// none.
bool EndsWithRecord(int fd, int64_t size)
{
    constexpr int64_t kChunk = int64_t{1} << 16, kLongest = int64_t{1} << 20;
    char end[2];
    if (size < 3 || !ReadFully(fd, end, 2, size - 2) || end[0] != '}' || end[1] != '\n') return false;
    std::vector<char> buffer(static_cast<size_t>(kChunk));
    char after = '}';  // the byte after the one looked at
    for (int64_t at = size - 1; at > 0;) {
        if (size - at > kLongest) return false;
        const int64_t from = std::max<int64_t>(0, at - kChunk);
        const size_t n = static_cast<size_t>(at - from);
        if (!ReadFully(fd, buffer.data(), n, from)) return false;
        for (size_t i = n; i-- > 0;) {
            if (buffer[i] == '\n') return after == '{';
            after = buffer[i];
        }
        at = from;
    }
    return after == '{';
}

}  // namespace

void OpenReport(const std::string& path, const std::string& command, const std::vector<Job>& jobs,
                const std::vector<std::pair<std::string, std::string>>& namedFiles)
{
    const std::string what = "--report " + path + ": ";
    bool created = false;
    const int fd = OpenForAppending(path, created);
    if (fd < 0) {
        const int error = errno;
        // A FIFO with no reader does not open without blocking; say what
        // it is rather than the system's word for that.
        FileInfo there;
        if (InfoAt(path, there, false) && there.kind == FileInfo::Kind::SymbolicLink)
            throw UsageError(
                what + "is a symbolic link; a report is never written through one (name the file itself)");
        if (InfoAt(path, there, false) && !there.IsRegular()) throw UsageError(what + "not a regular file");
        throw UsageError(what + std::strerror(error));
    }
    FileInfo info;
    // Nothing is done when the report is refused: a file made for it goes.
    auto refuse = [&](const std::string& why) {
        FileInfo now;
        if (created && InfoAt(path, now, false) && now.SameFile(info)) RemoveFile(path);
        CloseFile(fd);
        throw UsageError(what + why);
    };
    if (!InfoOf(fd, info)) refuse(std::strerror(errno));
    if (!info.IsRegular()) refuse("not a regular file");
    // Compared by identity, so that no other name of a file (a link, a
    // path spelled otherwise) gets past: records appended to an input
    // would end up inside its output, or break a key file or the output.
    auto same = [&](const std::string& name) {
        FileInfo other;
        return !name.empty() && name != "-" && InfoAt(name, other) && other.SameFile(info);
    };
    for (const Job& job : jobs) {
        if (same(job.in)) refuse("is one of the inputs");
        if (job.out != job.in && same(job.out)) refuse("is one of the outputs");
    }
    for (const auto& [option, name] : namedFiles)
        if (same(name)) refuse("is the " + option + " of this command");
    if (!info.ownedByUser) refuse("belongs to another user");
    if (info.size > 0) {
        // Read through a descriptor of its own (the report's is for
        // appending only), checked to be the same file.
        const int rfd = OpenForReading(path, kOpenNoFollow | kOpenNonBlocking);
        FileInfo seen;
        const bool ours = rfd >= 0 && InfoOf(rfd, seen) && seen.SameFile(info);
        const bool record = ours && EndsWithRecord(rfd, seen.size);
        if (rfd >= 0) CloseFile(rfd);
        if (!ours) refuse("cannot be read to see that it is a report");
        if (!record) refuse("is not a report (JSON Lines: its last line is no {...} record)");
    }
    reportFd = fd;
    GatherFileFacts(true);
    reportName = path;
    reportCommand = command;
    machine = HostName();
}

int ReportDescriptor()
{
    return reportFd;
}

const std::string& ReportName()
{
    return reportName;
}

const std::string& ReportCommand()
{
    return reportCommand;
}

void TakeOverReport(int fd, const std::string& path, const std::string& command)
{
    reportFd = fd;
    GatherFileFacts(fd >= 0);
    reportName = path;
    reportCommand = command;
    machine = HostName();
}

bool Reporting()
{
    return reportFd >= 0;
}

bool ReportWritten()
{
    return !reportFailed;
}

void RecordJob(const std::string& in, const std::string& out, const Status& st, double seconds)
{
    if (reportFd < 0) return;
    const FileFacts& f = st.facts;
    const char* status = st.code != kExitOk ? "failed" : f.skipped ? "skipped" : "ok";
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on the sum.
    std::string r = "{\"schema\":";
    r += Number(kReportSchema);
    r += ",\"command\":";
    r += JsonString(reportCommand);
    r += ",\"input\":";
    r += JsonString(in);
    r += ",\"output\":";
    r += out.empty() ? "null" : JsonString(out);
    r += ",\"status\":\"";
    r += status;
    r += "\"";
    r += ",\"error\":";
    r += st.code != kExitOk ? JsonString(st.message) : "null";
    auto field = [&](const char* name, int64_t v) {
        r += ",\"";
        r += name;
        r += "\":";
        r += v >= 0 ? Number(v) : "null";
    };
    field("inputSize", f.inputBytes);
    field("outputSize", f.outputBytes);
    field("framesEnciphered", f.framesEnciphered);
    field("framesClear", f.framesClear);
    field("version", f.version > 0 ? f.version : -1);
    r += ",\"hostTag\":";
    r += f.hostTag.empty() ? "null" : JsonString(f.hostTag);
    r += ",\"sha256\":";
    r += f.sha256.empty() ? "null" : "\"" + f.sha256 + "\"";
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", seconds);
    r += ",\"seconds\":";
    r += secs;
    r += ",\"machine\":" + JsonString(machine) + "}\n";
    // One write per record: with O_APPEND each lands whole at the end, so
    // the records of worker processes never mix.
    for (;;) {
        const std::ptrdiff_t n = WriteSome(reportFd, r.data(), r.size());
        if (n == static_cast<std::ptrdiff_t>(r.size())) return;
        if (!reportFailed)
            Say("--report " + reportName + ": " +
                (n < 0 ? std::string(std::strerror(errno)) : std::string("a record was cut short")));
        reportFailed = true;
        return;
    }
}

}  // namespace zeph::host
