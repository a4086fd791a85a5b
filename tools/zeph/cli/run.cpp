// SPDX-License-Identifier: BSD-2-Clause
#include "run.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "console.h"
#include "file_list.h"
#include "key_options.h"
#include "key_sources.h"
#include "platform.h"
#include "rekey.h"
#include "report.h"

namespace zeph::host {
namespace {

// The inputs: the operands, then the names of --files-from.
std::vector<std::string> Inputs(const ParsedArgs& args)
{
    std::vector<std::string> inputs = args.operands;
    if (args.Has("null") && !args.Has("files-from")) throw UsageError("-0/--null needs --files-from FILE");
    if (!args.Has("files-from")) {
        if (inputs.empty()) throw UsageError("no input file given (- reads standard input)");
        return inputs;
    }
    const std::string list = args.Value("files-from");
    if (list == "-" && std::find(inputs.begin(), inputs.end(), "-") != inputs.end())
        throw UsageError("--files-from - and the input -: standard input can be only one of them");
    const std::vector<std::string> listed = ReadFileList(list, args.Has("null"));
    inputs.insert(inputs.end(), listed.begin(), listed.end());
    return inputs;
}

// The jobs of encode and decode: FILE... with -o, -c, -d and -r.
std::vector<Job> PlanFromArgs(const ParsedArgs& args, Naming naming)
{
    PlanRequest request;
    request.inputs = Inputs(args);
    if (request.inputs.empty()) return {};  // an empty list: nothing to do
    request.naming = naming;
    request.out = args.Value("output");
    request.dir = args.Value("dir");
    if (args.Has("output") && request.out.empty()) throw UsageError("-o/--output: needs a file name");
    if (args.Has("dir") && request.dir.empty()) throw UsageError("-d/--dir: needs a folder name");
    request.recursive = args.Has("recursive");
    if (args.Has("stdout")) {
        if (args.Has("output")) throw UsageError("-c/--stdout and -o/--output: give only one of them");
        request.out.assign(1, '-');  // GCC 12 warns falsely (-Wrestrict) on = "-"
    }
    if (args.Has("dir") && !request.out.empty()) {
        std::string both = args.Has("stdout") ? "-c/--stdout" : "-o/--output";
        both += " and -d/--dir: give only one of them";
        throw UsageError(both);
    }
    return PlanJobs(request);
}

unsigned Workers(const ParsedArgs& args)
{
    return args.Has("jobs") ? NumberIn(args.Value("jobs"), 1, 256, "-j/--jobs") : 1;
}

bool ShowProgress(const ParsedArgs& args)
{
    return !args.Has("quiet") && IsTerminal(2);
}

// The files a command reads besides its inputs, by the option that names
// them: its report must be none of them.
std::vector<std::pair<std::string, std::string>> NamedFiles(const ParsedArgs& args)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* o :
         {"kek-file", "wrapped-key-file", "new-kek-file", "new-wrapped-key-file", "files-from"})
        if (args.Has(o) && args.Value(o) != "-") files.emplace_back(std::string("--") + o, args.Value(o));
    return files;
}

// The work of encode and decode, as their options say.
Work FileWork(const ParsedArgs& args, Work::Command command)
{
    Work work;
    work.command = command;
    work.force = args.Has("force");
    work.namedOutput = args.Has("output");
    work.allowInexact = args.Has("allow-inexact");
    work.allowPartial = args.Has("allow-partial");
    work.strict = args.Has("strict");
    work.skipExisting = args.Has("skip-existing");
    work.verifyExisting = args.Has("verify-existing");
    work.failFast = args.Has("fail-fast");
    return work;
}

}  // namespace

int RunEncode(const ParsedArgs& args)
{
    Work work = FileWork(args, Work::Command::Encode);
    bool ask = false;
    work.key = TakeKey(args, false, true, false, &ask);
    const unsigned workers = Workers(args);
    const std::vector<Job> jobs = PlanFromArgs(args, Naming::Encode);
    // Asked twice: a slip in a key that makes new files would lock them.
    if (ask && !jobs.empty()) AskForKey(work.key, true);
    work.window = WindowFromEnvironment();
    if (args.Has("report")) OpenReport(args.Value("report"), "encode", jobs, NamedFiles(args));
    return RunAll(jobs, work, workers, ShowProgress(args));
}

int RunDecode(const ParsedArgs& args)
{
    Work work = FileWork(args, Work::Command::Decode);
    bool ask = false;
    work.key = TakeKey(args, false, true, true, &ask);
    const unsigned workers = Workers(args);
    const std::vector<Job> jobs = PlanFromArgs(args, Naming::Decode);
    if (ask && !jobs.empty()) AskForKey(work.key, false);
    work.window = WindowFromEnvironment();
    if (args.Has("report")) OpenReport(args.Value("report"), "decode", jobs, NamedFiles(args));
    return RunAll(jobs, work, workers, ShowProgress(args));
}

int RunInfo(const ParsedArgs& args)
{
    Work work;
    work.command = Work::Command::Info;
    work.key = TakeKey(args, true, false, true);
    PlanRequest request;
    request.inputs = Inputs(args);
    if (request.inputs.empty()) return kExitOk;  // an empty list: nothing to do
    request.naming = Naming::None;
    request.recursive = args.Has("recursive");
    work.json = args.Has("json");
    work.window = WindowFromEnvironment();
    // One file after the other, so that the reports keep the order given;
    // no progress line, as the reports themselves are the progress.
    return RunAll(PlanJobs(request), work, 1, false);
}

namespace {

// Reports a command whose output is a key, and wipes the output once
// written.
int ReportKey(Status st)
{
    const int rc = Report(st);
    SecureWipe(st.output.data(), st.output.size());
    return rc;
}

}  // namespace

int RunWrapKey(const ParsedArgs& args)
{
    if (!args.operands.empty()) throw UsageError("wrap-key takes no file ('" + args.operands[0] + "')");
    if (args.Has("wrapped-key") || args.Has("wrapped-key-file") ||
        (!args.Has("kek") && !args.Has("kek-file") && WrappedKeyInEnvironment()))
        throw UsageError("wrap-key takes a key-encryption key (--kek HEX or --kek-file FILE)");
    // A KEK only: the message names no option wrap-key refuses.
    const char* const needed = "a key-encryption key is needed: --kek HEX, --kek-file FILE or ZEPH_KEK";
    bool ask = false;
    KeyArg key = TakeKey(args, false, true, false, &ask, needed);
    if (ask) AskForKey(key, false, needed);
    return ReportKey(WrapKey(key.hex));
}

int RunRekey(const ParsedArgs& args)
{
    const KeyArg from = TakeKey(args, false, false);
    const KeyArg to = TakeNewKey(args);
    const unsigned workers = Workers(args);
    PlanRequest request;
    request.inputs = Inputs(args);
    if (request.inputs.empty()) return kExitOk;  // an empty list: nothing to do
    if (std::find(request.inputs.begin(), request.inputs.end(), "-") != request.inputs.end())
        throw UsageError("rekey rewrites files in place: - (standard input) cannot be one");
    request.naming = Naming::InPlace;
    request.recursive = args.Has("recursive");
    request.dir = "";
    std::vector<Job> jobs;
    for (Job job : PlanJobs(request)) {
        // In place: the output is the input, in the same tree.
        job.out = job.unreadable.empty() ? job.in : "";
        job.outAt = job.inAt;
        jobs.push_back(job);
    }
    if (args.Has("report")) OpenReport(args.Value("report"), "rekey", jobs, NamedFiles(args));
    Work work;
    work.command = Work::Command::Rekey;
    work.key = from;
    work.newKey = to;
    work.skipExisting = args.Has("skip-existing");
    work.force = args.Has("force");
    work.failFast = args.Has("fail-fast");
    return RunAll(jobs, work, workers, ShowProgress(args));
}

int RunNewKek(const ParsedArgs& args)
{
    if (!args.operands.empty())
        throw UsageError("new-kek takes no file ('" + args.operands[0] + "'); use -o FILE");
    if (!args.Has("output")) throw UsageError("name the key file with -o FILE (-o - prints the key)");
    return ReportKey(NewKek(args.Value("output")));
}

}  // namespace zeph::host
