// SPDX-License-Identifier: BSD-2-Clause
// Running commands for the zeph program: its messages, a command's result
// on the standard streams, and encode over many files in worker processes
// (the library allows one call at a time per process, so parallel work is
// processes, never threads).
#pragma once

#include <string>
#include <vector>

#include "commands.h"

namespace zeph::host {

// "zeph: <line>" on standard error in one write, so lines of worker
// processes never mix.
void Say(const std::string& line);

// Prints a command's warnings, message and output; its exit code, 1 when
// the output could not be written.
int Report(const Status& st);

struct Job {
    std::string in, out;
};

// The outputs of encode's inputs: `out` (-o), `dir`/name (-d) or the default
// names. Empty, with `problem` set, for a command line that cannot work.
std::vector<Job> PlanEncode(const std::vector<std::string>& inputs, const std::string& out,
                            const std::string& dir, std::string& problem);

// Encodes every job in `workers` processes, with progress on standard error
// when `showProgress`; 0 when all succeeded, else 1.
int EncodeAll(const std::vector<Job>& jobs, const EncodeOptions& options, unsigned workers,
              bool showProgress);

}  // namespace zeph::host
