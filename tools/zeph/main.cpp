// SPDX-License-Identifier: BSD-2-Clause
// zeph: the command-line host. Reads the command line (cli/) and runs the
// command (jobs/), over the host library and the native layer.
#include <string>
#include <vector>

#include "cleanup.h"
#include "command_table.h"
#include "console.h"
#include "key_sources.h"
#include "options.h"
#include "platform.h"
#include "threads.h"
#include "workers.h"

namespace {

using namespace zeph::host;

// Turns a command line into one run of a command. Each row of the kCommands table ties a name to
// its help text, the options it accepts and the function that runs it; Run picks the row, has
// ParseArgs read the remaining words against its options and calls the function. The file commands
// settle key, inputs and plan first and then pass a per-file callback to RunAll. Mistakes travel
// up as exceptions, which main turns into a message and an exit status. Keys are taken from the
// environment and the arguments before parsing, and TakeKey fetches them back.
const char kVersion[] = "zeph " ZEPH_VERSION " (library " ZEPH_LIBRARY_VERSION ")\n";

// Builds the error and leaves the throw to the caller, so that the compiler and the reader see the
// path end there.
UsageError UnknownCommand(const std::string& typed)
{
    const std::vector<std::string> names = CommandNames();
    std::string m = "unknown command '" + typed + "'";
    // NearMiss keeps the closest name and takes two edits only for names of six or more
    // characters. For "recode", encode is two edits away and is held at first, then decode at one
    // edit replaces it.
    if (const std::string near = NearMiss(typed, names); !near.empty())
        return UsageError(m + "; did you mean '" + near + "'?");
    m += "; the commands are ";
    for (size_t i = 0; i < names.size(); ++i) {
        m += names[i];
        // With seven names, indexes 0 to 4 are followed by a comma, index 5 by " and " and index 6
        // by nothing, giving "rekey, new-kek and help". Adding 2 to i avoids subtracting from an
        // unsigned size.
        m += i + 2 < names.size() ? ", " : i + 2 == names.size() ? " and " : "";
    }
    return UsageError(m);
}

// Help and version go to standard output, and succeed only if written.
int Print(const std::string& text)
{
    return WriteStdout(text) ? kExitOk : kExitFailure;
}

int Run(const CommandLine& line)
{
    const std::vector<std::string>& args = line.words;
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
    CommandLine rest;
    rest.words.assign(line.words.begin() + 1, line.words.end());
    for (const auto& [at, key] : line.held) rest.held[at - 1] = key;
    const ParsedArgs parsed = ParseArgs(rest, OptionsOf(*c));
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
    // A worker started anew runs its parent's jobs, and ends there.
    RunIfWorker(argc, argv);
    int rc;
    try {
        TakeKeysFromEnvironment();
        rc = Run(TakeCommandLine(argc, argv, SecretOptionNames()));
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
