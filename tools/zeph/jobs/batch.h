// SPDX-License-Identifier: BSD-2-Clause
// Running commands over many files: the plan of inputs and outputs, and
// the work in worker processes (the library allows one call at a time per
// process, so parallel work is processes, never threads).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "commands.h"
#include "file_io.h"

namespace zeph::host {

struct Job {
    std::string in, out;  // "-": standard input or output; out is "" for info
    bool named = false;   // out was named on the command line (-o, -c), not derived
    // Under -r and -d: the folders walked or made, held open for the run,
    // and where below them the files lie; the names above say them in
    // messages only. No tree: the file is opened by its name.
    InTree inAt, outAt;
    // Not a file to work on: a folder of a -r tree that could not be read
    // (in names it), failed with this message when its turn comes.
    std::string unreadable;
};

// How outputs are named after their inputs (commands.h: EncodedName,
// DecodedName); None for a command without outputs, InPlace for one that
// rewrites its Zeph files themselves (-r takes .zeph files).
enum class Naming { Encode, Decode, None, InPlace };

struct PlanRequest {
    std::vector<std::string> inputs;  // as given; "-" is standard input
    std::string out;                  // -o (or "-" for -c), one input only
    std::string dir;                  // -d: outputs in DIR, made if missing
    bool recursive = false;           // -r: folders stand for the files they hold
    Naming naming = Naming::Encode;
};

// Every job's input and output, decided before any work: folders walked
// (-r: regular files with the command's ending, any case, symlinks not
// followed; the same tree under -d), names derived, and every output
// compared with every input and every other output, by file identity and
// by normalised path. Throws UsageError for a set that cannot work, Failure
// for a folder named that cannot be read or made; a folder below one named
// that cannot be read becomes a failed job of its own, and the rest of the
// tree is walked. Makes the folders of -d.
std::vector<Job> PlanJobs(const PlanRequest& request);

// What a batch does to each of its files, with all it takes to do it:
// the parent's, which its worker processes are handed (a fork inherits
// it; a worker started anew reads it from its pipe).
struct Work {
    enum class Command { Encode, Decode, Info, Rekey } command = Command::Encode;
    KeyArg key;     // rekey: the old key; info: the key to try, if any
    KeyArg newKey;  // rekey
    bool force = false;
    bool namedOutput = false;     // the output was named (-o, -c)
    bool allowInexact = false;    // encode
    bool allowPartial = false;    // encode
    bool strict = false;          // decode
    bool json = false;            // info
    bool skipExisting = false;    // --skip-existing (rekey: files already under the new key)
    bool verifyExisting = false;  // --verify-existing
    bool failFast = false;        // start no job after one fails
    size_t window = kDefaultWindow;
};

// Does `work` to one job; `progress` is told the input bytes as they are
// read.
Status RunJob(const Work& work, const Job& job, const std::function<void(size_t)>& progress);

// Gives each of a batch's `workers` processes an equal share of the
// processors for its pipeline threads (threads.h), so that the workers and
// their threads do not fight over the cores. Windows workers, started anew,
// are told it by their parent.
void ShareProcessorsAmong(unsigned workers);

// Runs every job, in `workers` processes, with progress on standard error
// when `showProgress`; kExitOk when all succeeded, else kExitFailure.
int RunAll(const std::vector<Job>& jobs, const Work& work, unsigned workers, bool showProgress);

}  // namespace zeph::host
