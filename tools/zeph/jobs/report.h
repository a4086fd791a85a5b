// SPDX-License-Identifier: BSD-2-Clause
// The report of a batch (--report FILE): one JSON object per input as it
// finishes (JSON Lines), appended, so that a job run again adds to it and
// the newest record of each input is its state. Never a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "commands.h"
#include "stream_census.h"

namespace zeph::host {

// kReportSchema (streams.h): the version of the records and of info --json.

// Opens (creating, 0600, or appending to) the report of `command`. The
// name is not followed if it is a symbolic link, and must be a regular
// file of the user's own (a FIFO is refused without waiting for a reader)
// that is none of the files of `jobs` nor of `namedFiles` (an option and
// the file it names: key files, input lists), and, if it holds anything,
// ends with a record. Throws UsageError when it cannot be opened or is
// refused; a file made for it is then taken away. Worker processes inherit
// it; each record is one write, so records never interleave.
void OpenReport(const std::string& path, const std::string& command, const std::vector<Job>& jobs,
                const std::vector<std::pair<std::string, std::string>>& namedFiles);

// For a worker started anew (Windows): the report's descriptor (-1: none),
// name and command as the parent opened them, and the worker's taking them
// over (a descriptor it inherited), with no check made again.
int ReportDescriptor();
const std::string& ReportName();
const std::string& ReportCommand();
void TakeOverReport(int fd, const std::string& path, const std::string& command);

// Whether a report is being written (the commands then gather FileFacts:
// OpenReport and TakeOverReport turn GatherFileFacts on).
bool Reporting();

// Appends the record of one input; a report that cannot be written is said
// on standard error once and makes the batch fail.
void RecordJob(const std::string& in, const std::string& out, const Status& st, double seconds);
// Whether every record so far was written.
bool ReportWritten();

}  // namespace zeph::host
