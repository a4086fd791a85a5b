// SPDX-License-Identifier: BSD-2-Clause
// zeph: the command-line host. Reads the command line and runs the command:
// the commands are in zeph_host (commands.h, batch.h).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch.h"
#include "cleanup.h"
#include "commands.h"
#include "console.h"
#include "file_list.h"
#include "key_sources.h"
#include "keys.h"
#include "options.h"
#include "platform.h"
#include "rekey.h"
#include "report.h"
#include "resume.h"
#include "threads.h"

namespace {

using namespace zeph::host;
using zeph::SecureWipe;

const char kVersion[] = "zeph " ZEPH_VERSION " (library " ZEPH_LIBRARY_VERSION ")\n";

// Options every command takes.
const OptionSpec kHelp = {'h', "help", nullptr, "show this help and exit"};
const OptionSpec kQuiet = {'q', "quiet", nullptr, "no progress display"};
const OptionSpec kVerbose = {'v', "verbose", nullptr, "say what was done with each file"};

// The key options; a command needs exactly one of them (info: at most one).
const OptionSpec kKek = {0, "kek", "HEX",
                         "key-encryption key, 10 hex digits: a version-2 file\n"
                         "(other users of the machine can read a command line)"};
const OptionSpec kWrapped = {0, "wrapped-key", "HEX",
                             "WrappedKeyBlock, 32 hex digits (from zeph wrap-key):\n"
                             "a version-3 file (others can read a command line)"};
const OptionSpec kKekFile = {0, "kek-file", "FILE", "the key-encryption key: the first line of FILE"};
const OptionSpec kWrappedFile = {0, "wrapped-key-file", "FILE", "the WrappedKeyBlock: first line of FILE"};

// Input lists, for batches too long for a command line.
const OptionSpec kFilesFrom = {0, "files-from", "FILE",
                               "take the inputs named in FILE too, one a line\n(- reads standard input)"};
const OptionSpec kReport = {0, "report", "FILE", "append one JSON line per input to FILE as it is done"};
const OptionSpec kSkipExisting = {
    0, "skip-existing", nullptr,
    "leave outputs already complete as they are\n(a job run again after it was stopped)"};
const OptionSpec kVerifyExisting = {
    0, "verify-existing", nullptr,
    "as --skip-existing, but first decode and compare\nin full each output found complete"};
const OptionSpec kFailFast = {0, "fail-fast", nullptr, "start no other file after one fails"};
const OptionSpec kNull = {'0', "null", nullptr, "names in the --files-from list end with NUL,\nnot newline"};

struct Command {
    const char* name;
    const char* summary;  // a line for `zeph --help`
    const char* usage;
    const char* about;     // what it does, before the options
    const char* keys;      // the key rule, after the options
    const char* examples;  // last
    std::vector<OptionSpec> options;
    int (*run)(const ParsedArgs&);
};

int RunEncode(const ParsedArgs&);
int RunDecode(const ParsedArgs&);
int RunInfo(const ParsedArgs&);
int RunWrapKey(const ParsedArgs&);
int RunRekey(const ParsedArgs&);
int RunNewKek(const ParsedArgs&);

const char kExitCodes[] =
    "Exit status: 0 if all went well, 1 if a file could not be done (the others\n"
    "still are), 2 for a command line that cannot work. When standard output is\n"
    "a pipe that closes early, zeph ends quietly as SIGPIPE ends it (status 141\n"
    "in a shell).\n";

const std::vector<Command> kCommands = {
    {"encode",
     "make Zeph files from MP3 files",
     "zeph encode [OPTION]... FILE...",
     "Makes a Zeph file of each FILE: song.mp3 becomes song.zeph, any other name\n"
     "gets .zeph added (song.MP3.zeph). - reads standard input and writes standard\n"
     "output. The inputs are never changed or removed.\n",
     "One key is needed: --kek (10 hex digits) or --wrapped-key (32 hex digits),\n"
     "or --kek-file/--wrapped-key-file FILE (its first line), or ZEPH_KEK or\n"
     "ZEPH_WRAPPED_KEY in the environment; else, on a terminal, the KEK is asked\n"
     "for without echo. A command line can be read by other users.\n",
     "  zeph encode song.mp3 --kek 5EC0DE7A11            writes song.zeph\n"
     "  zeph encode *.mp3 -d out -j 4 --kek 5EC0DE7A11   four at a time, into out/\n"
     "  zeph encode -r music -d enc --kek 5EC0DE7A11     a folder tree\n"
     "  zeph encode - --kek 5EC0DE7A11 < a.mp3 > a.zeph  a filter\n",
     {{'o', "output", "FILE", "write to FILE (- for standard output); one input only"},
      {'c', "stdout", nullptr, "write to standard output; one input only"},
      {'d', "dir", "DIR", "write the outputs into DIR (made if missing)"},
      {'r', "recursive", nullptr, "take the .mp3 files in the folders named, and below"},
      kFilesFrom,
      kNull,
      kReport,
      kSkipExisting,
      kVerifyExisting,
      kFailFast,
      {'f', "force", nullptr, "replace existing output files"},
      {'j', "jobs", "N", "encode N files at a time, in worker processes (1-256)"},
      kKek,
      kKekFile,
      kWrapped,
      kWrappedFile,
      {0, "allow-inexact", nullptr, "keep output that would not decode back exactly\n(with a warning)"},
      {0, "allow-partial", nullptr,
       "encode even if most audio would stay in the clear\n(with a warning giving the share enciphered)"},
      kQuiet,
      kVerbose,
      kHelp},
     RunEncode},
    {"decode",
     "recover the MP3 files from Zeph files",
     "zeph decode [OPTION]... FILE...",
     "Recovers the MPEG audio of each Zeph FILE: song.zeph becomes song.mp3, and\n"
     "a name that had another ending gets it back (song.MP3.zeph: song.MP3).\n"
     "- reads standard input and writes standard output.\n",
     "One key is needed, of the kind the file was made with: --kek (10 hex digits)\n"
     "for version 2, --wrapped-key (32 hex digits) for version 3; or the same from\n"
     "--kek-file/--wrapped-key-file FILE or ZEPH_KEK/ZEPH_WRAPPED_KEY; else, on a\n"
     "terminal, the KEK is asked for without echo. A command line can be read by\n"
     "other users.\n",
     "  zeph decode song.zeph --kek 5EC0DE7A11           writes song.mp3\n"
     "  zeph decode *.zeph -d out -j 4 --kek 5EC0DE7A11  four at a time, into out/\n"
     "  zeph decode song.zeph -c --kek 5EC0DE7A11 | mpg123 -\n",
     {{'o', "output", "FILE", "write to FILE (- for standard output); one input only"},
      {'c', "stdout", nullptr, "write to standard output; one input only"},
      {'d', "dir", "DIR", "write the outputs into DIR (made if missing)"},
      {'r', "recursive", nullptr, "take the .zeph files in the folders named, and below"},
      kFilesFrom,
      kNull,
      kReport,
      kSkipExisting,
      kVerifyExisting,
      kFailFast,
      {'f', "force", nullptr, "replace existing output files"},
      {'j', "jobs", "N", "decode N files at a time, in worker processes (1-256)"},
      {0, "strict", nullptr,
       "fail on a file that ends inside a frame (its last\nframe may not be restored); the output is not "
       "written"},
      kKek,
      kKekFile,
      kWrapped,
      kWrappedFile,
      kQuiet,
      kVerbose,
      kHelp},
     RunDecode},
    {"info",
     "describe Zeph files and MP3 files",
     "zeph info [OPTION]... FILE...",
     "Describes each FILE: its format, size, frames, bit rate and duration. With a\n"
     "key option it also says whether that key opens the file.\n",
     "A key option is not needed; at most one may be given.\n",
     "  zeph info song.zeph\n"
     "  zeph info --json *.zeph\n",
     {{0, "json", nullptr, "print one JSON object per file"},
      {'r', "recursive", nullptr, "take the .zeph and .mp3 files in the folders named,\nand below"},
      kFilesFrom,
      kNull,
      kKek,
      kKekFile,
      kWrapped,
      kWrappedFile,
      kQuiet,
      kVerbose,
      kHelp},
     RunInfo},
    {"wrap-key",
     "make a WrappedKeyBlock (for --wrapped-key) from a KEK",
     "zeph wrap-key --kek HEX",
     "Prints a WrappedKeyBlock of the key-encryption key under this build's\n"
     "MasterKey, as 32 hex digits for encode and decode --wrapped-key. Eleven of\n"
     "its bytes are random, so each run prints another block; each one works.\n",
     "A KEK (10 hex digits) is needed: --kek, --kek-file FILE or ZEPH_KEK; else,\n"
     "on a terminal, it is asked for without echo.\n",
     "  zeph wrap-key --kek 5EC0DE7A11\n",
     {{0, "kek", "HEX",
       "the key-encryption key, 10 hex digits\n(other users of the machine can read a command line)"},
      kKekFile,
      kQuiet,
      kVerbose,
      kHelp},
     RunWrapKey},
    {"rekey",
     "put Zeph files under a new key, without encoding them again",
     "zeph rekey [OPTION]... (OLD KEY) (NEW KEY) FILE...",
     "Gives each Zeph FILE a KeyBlock under the new key in place of the one under\n"
     "the old: the ContentKey, and every byte after the 26-byte header, stay. The\n"
     "new key decides the version (--new-kek: 2, --new-wrapped-key: 3). Each file\n"
     "is written anew beside itself, checked to open with the new key, and renamed\n"
     "over the old, so it is whole under one key or the other at every moment.\n",
     "The old key: --kek, --kek-file, --wrapped-key or --wrapped-key-file (or\n"
     "ZEPH_KEK / ZEPH_WRAPPED_KEY). The new key: --new-kek-file or\n"
     "--new-wrapped-key-file FILE (or --new-kek / --new-wrapped-key HEX).\n",
     "  zeph new-kek -o new.kek\n"
     "  zeph rekey -r enc --kek-file old.kek --new-kek-file new.kek -j 4\n",
     {kKek,
      kKekFile,
      kWrapped,
      kWrappedFile,
      {0, "new-kek", "HEX", "the new key-encryption key, 10 hex digits\n(others can read a command line)"},
      {0, "new-kek-file", "FILE", "the new key-encryption key: the first line of FILE"},
      {0, "new-wrapped-key", "HEX",
       "the new WrappedKeyBlock, 32 hex digits\n(others can read a command line)"},
      {0, "new-wrapped-key-file", "FILE", "the new WrappedKeyBlock: the first line of FILE"},
      {'r', "recursive", nullptr, "take the .zeph files in the folders named, and below"},
      kFilesFrom,
      kNull,
      kReport,
      {0, "skip-existing", nullptr, "leave files already under the new key as they are\n(a job run again)"},
      kFailFast,
      {'f', "force", nullptr, "rekey a file that has other hard links too (they keep\nthe old key)"},
      {'j', "jobs", "N", "rekey N files at a time, in worker processes (1-256)"},
      kQuiet,
      kVerbose,
      kHelp},
     RunRekey},
    {"new-kek",
     "make a new key-encryption key, into a file only you can read",
     "zeph new-kek -o FILE",
     "Draws a key-encryption key (10 hex digits) from the system's random source\n"
     "and writes it to FILE, a new file only you can read (an existing file or a\n"
     "symbolic link under the name is refused), for --kek-file. -o - prints it\n"
     "instead.\n",
     "No key is needed.\n",
     "  zeph new-kek -o new.kek\n",
     {{'o', "output", "FILE", "write the key to FILE, readable by you alone\n(- prints it)"},
      kQuiet,
      kVerbose,
      kHelp},
     RunNewKek},
};

std::string ProgramHelp()
{
    std::string s =
        "Usage: zeph COMMAND [OPTION]... [FILE]...\n"
        "Makes Zeph files from MP3 files and opens them again: MPEG audio with its\n"
        "frames enciphered under a key.\n\nCommands:\n";
    for (const Command& c : kCommands) {
        std::string line = "  ";
        line += c.name;
        line.resize(12, ' ');
        s += line + c.summary + "\n";
    }
    s += "  help        show the help of zeph or of one command\n\n"
         "Options:\n"
         "  -h, --help              show this help and exit\n"
         "  -V, --version           show the version and exit\n\n"
         "Keys: encode and decode need one key: --kek HEX (10 hex digits, version-2\n"
         "files) or --wrapped-key HEX (32 hex digits, version-3 files, made by zeph\n"
         "wrap-key); or --kek-file/--wrapped-key-file FILE, or ZEPH_KEK or\n"
         "ZEPH_WRAPPED_KEY; on a terminal, a KEK is asked for without echo. Other\n"
         "users can read a command line: prefer a key file or the environment.\n\n"
         "Examples:\n"
         "  zeph encode song.mp3 --kek 5EC0DE7A11    writes song.zeph\n"
         "  zeph decode song.zeph --kek 5EC0DE7A11   writes song.mp3\n"
         "  zeph info song.zeph\n\n";
    s += kExitCodes;
    s += "\n'zeph help COMMAND' or 'zeph COMMAND --help' shows the options of a command.\n";
    return s;
}

std::string CommandHelp(const Command& c)
{
    std::string s = std::string("Usage: ") + c.usage + "\n" + c.about + "\nOptions:\n" +
                    OptionLines(c.options) + "\n" + c.keys + "\nExamples:\n" + c.examples + "\n" + kExitCodes;
    return s;
}

const Command* FindCommand(const std::string& name)
{
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

std::vector<std::string> CommandNames()
{
    std::vector<std::string> names;
    for (const Command& c : kCommands) names.emplace_back(c.name);
    names.emplace_back("help");
    return names;
}

UsageError UnknownCommand(const std::string& typed)
{
    const std::vector<std::string> names = CommandNames();
    std::string m = "unknown command '" + typed + "'";
    if (const std::string near = NearMiss(typed, names); !near.empty())
        return UsageError(m + "; did you mean '" + near + "'?");
    m += "; the commands are ";
    for (size_t i = 0; i < names.size(); ++i) {
        m += names[i];
        m += i + 2 < names.size() ? ", " : i + 2 == names.size() ? " and " : "";
    }
    return UsageError(m);
}

const char kKeyNeeded[] =
    "a key is needed: --kek HEX or --kek-file FILE (version 2), --wrapped-key HEX or "
    "--wrapped-key-file FILE (version 3), or ZEPH_KEK / ZEPH_WRAPPED_KEY";

// The keys of the user's own key file, as a ring; false when it is absent,
// holds no key, or is refused (the reason said as a warning).
bool KeysOfUserFile(KeyArg& ring)
{
    KeyFileKeys user = KeysFromKeyFile(UserKeyFilePath());
    if (!user.present) return false;
    if (!user.refused.empty()) {
        Say("warning: " + user.refused);
        return false;
    }
    if (user.ring.ring.empty()) return false;
    ring = std::move(user.ring);
    return true;
}

// The key: from exactly one key option, else from the environment
// (ZEPH_KEK, ZEPH_WRAPPED_KEY, then the files ZEPH_KEK_FILE and
// ZEPH_WRAPPED_KEY_FILE name), else, where `userFile`, the keys of the
// user's own key file (each tried on each file), else, where `prompt`, a
// KEK typed at the terminal: then `ask` is set, and AskForKey asks once the
// rest of the command line has been checked; none at all only where
// `optional`. Checked to be well formed.
KeyArg TakeKey(const ParsedArgs& args, bool optional, bool prompt, bool userFile = false, bool* ask = nullptr,
               const char* needed = kKeyNeeded)
{
    const char* const options[] = {"kek", "kek-file", "wrapped-key", "wrapped-key-file"};
    int given = 0;
    for (const char* o : options) given += args.Has(o) ? 1 : 0;
    if (given > 1)
        throw UsageError("give only one key option (--kek, --kek-file, --wrapped-key or --wrapped-key-file)");
    KeyArg key;
    std::string from;
    if (args.Has("kek") || args.Has("wrapped-key")) {
        const bool kek = args.Has("kek");
        const std::string name = kek ? "kek" : "wrapped-key";
        key.kind = kek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
        const std::string value = args.Value(name);
        key.hex = value == kKeyTakenFromArgv ? KeyFromArgv(name) : Secret(value);
        from = "--" + name;
    } else if (args.Has("kek-file") || args.Has("wrapped-key-file")) {
        const bool kek = args.Has("kek-file");
        key.kind = kek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
        from = args.Value(kek ? "kek-file" : "wrapped-key-file");
        key.hex = KeyFromFile(from);
    } else if (KekInEnvironment() || WrappedKeyInEnvironment()) {
        if (KekInEnvironment() && WrappedKeyInEnvironment())
            throw UsageError("ZEPH_KEK and ZEPH_WRAPPED_KEY are both set: set only one");
        const bool kek = KekInEnvironment();
        key.kind = kek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
        key.hex = kek ? KekFromEnvironment() : WrappedKeyFromEnvironment();
        from = kek ? "ZEPH_KEK" : "ZEPH_WRAPPED_KEY";
        SetKeyVariable(from);
    } else if (const char* kekFile = std::getenv(kKekFileVariable),
               *wrappedFile = std::getenv(kWrappedKeyFileVariable);
               (kekFile != nullptr && *kekFile != '\0') || (wrappedFile != nullptr && *wrappedFile != '\0')) {
        if (kekFile != nullptr && *kekFile != '\0' && wrappedFile != nullptr && *wrappedFile != '\0')
            throw UsageError("ZEPH_KEK_FILE and ZEPH_WRAPPED_KEY_FILE are both set: set only one");
        const bool kek = kekFile != nullptr && *kekFile != '\0';
        key.kind = kek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
        from = kek ? kekFile : wrappedFile;
        key.hex = KeyFromFile(from);
    } else if (userFile && KeysOfUserFile(key)) {
        return key;
    } else if (!optional && prompt && ask != nullptr) {
        key.kind = KeyArg::Kind::Kek;
        *ask = true;
        return key;
    } else if (optional) {
        return key;
    } else {
        throw UsageError(needed);
    }
    const bool kek = key.kind == KeyArg::Kind::Kek;
    CheckHex(key.hex, kek ? kKekDigits : kWrappedDigits, from);
    return key;
}

// The KEK TakeKey left to the terminal, asked for on it (twice, where it
// makes new files): a terminal it is, whatever standard input and error
// are; none at all is a key not given.
void AskForKey(KeyArg& key, bool twice, const char* needed = kKeyNeeded)
{
    if (!KeyFromPrompt("key-encryption key (10 hex digits): ", twice, key.hex)) throw UsageError(needed);
    CheckHex(key.hex, kKekDigits, "the key typed");
}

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

int RunEncode(const ParsedArgs& args)
{
    EncodeFileOptions options;
    bool ask = false;
    options.key = TakeKey(args, false, true, false, &ask);
    const unsigned workers = Workers(args);
    const std::vector<Job> jobs = PlanFromArgs(args, Naming::Encode);
    // Asked twice: a slip in a key that makes new files would lock them.
    if (ask && !jobs.empty()) AskForKey(options.key, true);
    options.force = args.Has("force");
    options.allowInexact = args.Has("allow-inexact");
    options.allowPartial = args.Has("allow-partial");
    options.namedOutput = args.Has("output");
    options.window = WindowFromEnvironment();
    if (args.Has("report")) OpenReport(args.Value("report"), "encode", jobs, NamedFiles(args));
    const bool skipExisting = args.Has("skip-existing") || args.Has("verify-existing");
    const ExistingCheck check{options.force, args.Has("verify-existing"), options.window};
    SetFailFast(args.Has("fail-fast"));
    return RunAll(
        jobs,
        [&](const Job& job, const std::function<void(size_t)>& progress) {
            Status done;
            if (skipExisting && ExistingOutput(job, Naming::Encode, options.key, check, done)) return done;
            EncodeFileOptions o = options;
            o.progress = progress;
            return EncodeFile(job.in, job.out, o, job.inAt, job.outAt);
        },
        workers, ShowProgress(args));
}

int RunDecode(const ParsedArgs& args)
{
    bool ask = false;
    KeyArg key = TakeKey(args, false, true, true, &ask);
    const unsigned workers = Workers(args);
    const std::vector<Job> jobs = PlanFromArgs(args, Naming::Decode);
    if (ask && !jobs.empty()) AskForKey(key, false);
    const bool force = args.Has("force");
    const bool named = args.Has("output");
    const bool strict = args.Has("strict");
    const size_t window = WindowFromEnvironment();
    if (args.Has("report")) OpenReport(args.Value("report"), "decode", jobs, NamedFiles(args));
    const bool skipExisting = args.Has("skip-existing") || args.Has("verify-existing");
    const ExistingCheck check{force, args.Has("verify-existing"), window};
    SetFailFast(args.Has("fail-fast"));
    return RunAll(
        jobs,
        [&](const Job& job, const std::function<void(size_t)>& progress) {
            Status done;
            if (skipExisting && ExistingOutput(job, Naming::Decode, key, check, done)) return done;
            return DecodeFile(job.in, job.out, key, force, window, progress, named, strict, job.inAt,
                              job.outAt);
        },
        workers, ShowProgress(args));
}

int RunInfo(const ParsedArgs& args)
{
    const KeyArg key = TakeKey(args, true, false, true);
    PlanRequest request;
    request.inputs = Inputs(args);
    if (request.inputs.empty()) return kExitOk;  // an empty list: nothing to do
    request.naming = Naming::None;
    request.recursive = args.Has("recursive");
    const bool json = args.Has("json");
    const size_t window = WindowFromEnvironment();
    // One file after the other, so that the reports keep the order given;
    // no progress line, as the reports themselves are the progress.
    return RunAll(
        PlanJobs(request),
        [&](const Job& job, const std::function<void(size_t)>&) {
            return InfoFile(job.in, key, json, window, job.inAt);
        },
        1, false);
}

// Reports a command whose output is a key, and wipes the output once
// written.
int ReportKey(Status st)
{
    const int rc = Report(st);
    SecureWipe(st.output.data(), st.output.size());
    return rc;
}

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

// The new key of rekey: exactly one of its four options.
KeyArg TakeNewKey(const ParsedArgs& args)
{
    const char* const options[] = {"new-kek", "new-kek-file", "new-wrapped-key", "new-wrapped-key-file"};
    int given = 0;
    for (const char* o : options) given += args.Has(o) ? 1 : 0;
    if (given != 1)
        throw UsageError(given == 0
                             ? "a new key is needed: --new-kek-file FILE, --new-wrapped-key-file FILE, "
                               "--new-kek HEX or --new-wrapped-key HEX"
                             : "give only one new key option");
    KeyArg key;
    const bool kek = args.Has("new-kek") || args.Has("new-kek-file");
    key.kind = kek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
    std::string from;
    if (args.Has("new-kek") || args.Has("new-wrapped-key")) {
        const std::string name = kek ? "new-kek" : "new-wrapped-key";
        const std::string value = args.Value(name);
        key.hex = value == kKeyTakenFromArgv ? KeyFromArgv(name) : Secret(value);
        from = "--" + name;
    } else {
        from = args.Value(kek ? "new-kek-file" : "new-wrapped-key-file");
        key.hex = KeyFromFile(from);
    }
    CheckHex(key.hex, kek ? kKekDigits : kWrappedDigits, from);
    return key;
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
    const bool skipDone = args.Has("skip-existing");
    const bool force = args.Has("force");
    SetFailFast(args.Has("fail-fast"));
    return RunAll(
        jobs,
        [&](const Job& job, const std::function<void(size_t)>&) {
            return RekeyFile(job.in, from, to, skipDone, force, job.inAt);
        },
        workers, ShowProgress(args));
}

int RunNewKek(const ParsedArgs& args)
{
    if (!args.operands.empty())
        throw UsageError("new-kek takes no file ('" + args.operands[0] + "'); use -o FILE");
    if (!args.Has("output")) throw UsageError("name the key file with -o FILE (-o - prints the key)");
    return ReportKey(NewKek(args.Value("output")));
}

// Help and version go to standard output, and succeed only if written.
int Print(const std::string& text)
{
    return WriteStdout(text) ? kExitOk : kExitFailure;
}

int Run(const std::vector<std::string>& args)
{
    if (args.empty()) throw UsageError("no command given; 'zeph --help' lists them");
    const std::string& first = args[0];
    if (first == "-h" || first == "--help") return Print(ProgramHelp());
    if (first == "-V" || first == "--version") return Print(kVersion);
    if (first == "help") {
        if (args.size() == 1 || args[1] == "help") return Print(ProgramHelp());
        const Command* c = FindCommand(args[1]);
        if (c == nullptr) throw UnknownCommand(args[1]);
        if (args.size() > 2) throw UsageError("help takes one command");
        return Print(CommandHelp(*c));
    }
    if (!first.empty() && first[0] == '-')
        throw UsageError("unknown option '" + first +
                         "' before the command; 'zeph --help' lists the commands");
    const Command* c = FindCommand(first);
    if (c == nullptr) throw UnknownCommand(first);
    const ParsedArgs parsed = ParseArgs({args.begin() + 1, args.end()}, c->options);
    if (parsed.Has("help")) return Print(CommandHelp(*c));
    SetVerbose(parsed.Has("verbose"));
    return c->run(parsed);
}

}  // namespace

int main(int argc, char** argv)
{
    StartProcess(argc, argv);
    // The host library's threads keep signals off, for this thread's
    // cleanup, and count the processors this process may use.
    SetThreadStart([](const std::function<void()>& create) {
        const SignalsHeldOff held;
        create();
    });
    SetProcessorCount(ProcessorsAvailable);
    // Before any key is read: no core file, no tracing by others.
    HardenProcess();
    int rc;
    try {
        TakeKeysFromEnvironment();
        rc = Run(ArgumentsWithoutKeys(argc, argv));
    } catch (const Error& e) {
        Say(e.what());
        rc = ExitStatusOf(e.code());
    } catch (const std::exception& e) {
        Say(e.what());
        rc = kExitFailure;
    }
    // Ended by the console event's cleanup, with its status, not this one.
    WaitIfEnding();
    ForgetKeySources();
    WipeLiveSecrets();
    // Where tests look at what the process still holds.
    TestStop("exit");
    return rc;
}
