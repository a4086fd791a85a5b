// SPDX-License-Identifier: BSD-2-Clause
#include "report.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "keys.h"
#include "platform.h"

namespace zeph::host {
namespace {

// Keeps one report per process: OpenReport sets this state, a Tally gathers facts about a job's
// output, and RecordJob appends them as a JSON line. While the descriptor is -1, RecordJob and
// Tally's methods do nothing, so callers need not ask first. A Tally settles at construction
// whether it gathers, so OpenReport has to run before any is made. The failure flag is never
// cleared, so one lost record marks the whole run.
int reportFd = -1;
std::string reportName, reportCommand, machine;
bool reportFailed = false;

std::string Number(int64_t v)
{
    return std::to_string(v);
}

}  // namespace

struct Tally::Digest {
    Sha256 sha;
};

void OpenReport(const std::string& path, const std::string& command)
{
    const int fd = OpenForAppending(path);
    if (fd < 0) throw UsageError("--report " + path + ": " + std::strerror(errno));
    FileInfo info;
    if (!InfoOf(fd, info) || !info.IsRegular()) {
        CloseFile(fd);
        throw UsageError("--report " + path + ": not a regular file");
    }
    // Set only after both checks pass, so Reporting() stays false when this function throws.
    reportFd = fd;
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
    // Failure outranks skipped: a job with both set is recorded as failed.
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
    // A negative value means unknown and is written as null, keeping it apart from a real count of
    // 0.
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
    // No header has version 0 here, so 0 is turned into -1 and comes out as null.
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
        // A short write is not continued: the remainder would be a second append, and another
        // process's record could land between the two.
        const std::ptrdiff_t n = WriteSome(reportFd, r.data(), r.size());
        if (n == static_cast<std::ptrdiff_t>(r.size())) return;
        if (!reportFailed)
            Say("--report " + reportName + ": " +
                (n < 0 ? std::string(std::strerror(errno)) : std::string("a record was cut short")));
        reportFailed = true;
        return;
    }
}

// The null pointer doubles as the off switch that the other methods test.
Tally::Tally() : digest_(Reporting() ? new Digest : nullptr) {}

Tally::~Tally()
{
    delete digest_;
}

void Tally::Output(const uint8_t* bytes, size_t count)
{
    if (digest_ == nullptr) return;
    digest_->sha.Update(bytes, count);
    // The header may arrive in pieces. With 20 of 26 bytes held, a write of 10 gives 6; once the
    // buffer is full, later writes give 0.
    const size_t take = std::min(count, sizeof head_ - headGot_);
    std::memcpy(head_ + headGot_, bytes, take);
    headGot_ += take;
}

void Tally::Clear(const uint8_t* bytes, size_t count)
{
    if (digest_ != nullptr) census_.Feed(bytes, count);
}

void Tally::Finish(FileFacts& facts, int64_t enciphered)
{
    if (digest_ == nullptr) return;
    uint8_t sum[Sha256::kSize];
    digest_->sha.Finish(sum);
    facts.sha256 = ToHex(sum, sizeof sum);
    std::transform(facts.sha256.begin(), facts.sha256.end(), facts.sha256.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    // Byte 9 is the version and bytes 4 to 7 the host tag. For any other output both facts keep
    // their values, which lets ExistingOutput fill them from a decode job's input.
    if (headGot_ == sizeof head_ && std::memcmp(head_, "ZEPH", 4) == 0) {
        facts.version = head_[9];
        facts.hostTag.assign(reinterpret_cast<const char*>(head_) + 4, 4);
    }
    census_.Finish();
    const Census& c = census_.census();
    facts.framesEnciphered = enciphered;
    // The info frame counts as one frame: 100 audio frames and an info frame with 60 enciphered
    // leave 100 + 1 - 60 = 41. The floor keeps a larger enciphered count from going negative,
    // which would read as unknown.
    facts.framesClear = std::max<int64_t>(0, c.audioFrames + (c.infoFrame.empty() ? 0 : 1) - enciphered);
}

}  // namespace zeph::host
