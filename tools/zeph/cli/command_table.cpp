// SPDX-License-Identifier: BSD-2-Clause
#include "command_table.h"

#include <algorithm>

#include "run.h"

namespace zeph::host {
namespace {

// Keeps the zeph program's command line as two constant tables, one of options and one of
// commands, and builds the help texts from them. The two meet in a bit mask: an option row carries
// the bits of the commands that take it, a command row carries its own bit, and OptionsOf pairs
// them. Lookup by name, the name lists and both help pages read the same rows, so a new row
// reaches them all without other edits here. "help" is the exception: it has no row and is added
// by hand. This first mask covers the two commands whose output can be named or placed by the
// user.
constexpr unsigned kFileCommands = kEncode | kDecode;
// Adds rekey, which works through many files but replaces each one in place, so it takes --jobs,
// --report and --fail-fast but not --output or --dir.
constexpr unsigned kBatches = kEncode | kDecode | kRekey;
// Commands that accept --files-from and --null. The value equals kKeyed today, but the two answer
// different questions: a command that takes a list of files yet no key belongs in this mask alone.
constexpr unsigned kListed = kEncode | kDecode | kInfo | kRekey;
// Commands that take an existing key. wrap-key stays out because it has its own --kek row with
// other help; adding it here would make that option appear twice in its help.
constexpr unsigned kKeyed = kEncode | kDecode | kInfo | kRekey;
// Gives the last field of an option row a readable name. It marks options whose value is itself
// key material; the -file variants go without it, since their value is only a path.
constexpr bool kSecret = true;

// One row an option, or one row for each of its helps. Adding an option
// is adding its row here (and its lines in docs/cli.md and the man page,
// which the tests hold to this table).
const std::vector<OptionSpec> kOptions = {
    {0, "json", nullptr, "print one JSON object per file", kInfo},
    {'o', "output", "FILE", "write to FILE (- for standard output); one input only", kFileCommands},
    {'o', "output", "FILE", "write the key to FILE, readable by you alone\n(- prints it)", kNewKek},
    {'c', "stdout", nullptr, "write to standard output; one input only", kFileCommands},
    {'d', "dir", "DIR", "write the outputs into DIR (made if missing)", kFileCommands},
    {'r', "recursive", nullptr, "take the .mp3 files in the folders named, and below", kEncode},
    {'r', "recursive", nullptr, "take the .zeph files in the folders named, and below", kDecode | kRekey},
    {'r', "recursive", nullptr, "take the .zeph and .mp3 files in the folders named,\nand below", kInfo},
    {0, "files-from", "FILE", "take the inputs named in FILE too, one a line\n(- reads standard input)",
     kListed},
    {'0', "null", nullptr, "names in the --files-from list end with NUL,\nnot newline", kListed},
    {0, "report", "FILE", "append one JSON line per input to FILE as it is done", kBatches},
    {0, "skip-existing", nullptr,
     "leave outputs already complete as they are\n(a job run again after it was stopped)", kFileCommands},
    {0, "skip-existing", nullptr, "leave files already under the new key as they are\n(a job run again)",
     kRekey},
    {0, "verify-existing", nullptr,
     "as --skip-existing, but first decode and compare\nin full each output found complete", kFileCommands},
    {0, "fail-fast", nullptr, "start no other file after one fails", kBatches},
    {'f', "force", nullptr, "replace existing output files", kFileCommands},
    {'f', "force", nullptr, "rekey a file that has other hard links too (they keep\nthe old key)", kRekey},
    {'j', "jobs", "N", "encode N files at a time, in worker processes (1-256)", kEncode},
    {'j', "jobs", "N", "decode N files at a time, in worker processes (1-256)", kDecode},
    {'j', "jobs", "N", "rekey N files at a time, in worker processes (1-256)", kRekey},
    {0, "strict", nullptr,
     "fail on a file that ends inside a frame (its last\nframe may not be restored); the output is not "
     "written",
     kDecode},
    {0, "kek", "HEX",
     "key-encryption key, 10 hex digits: a version-2 file\n(other users of the machine can read a command "
     "line)",
     kKeyed, kSecret},
    {0, "kek", "HEX",
     "the key-encryption key, 10 hex digits\n(other users of the machine can read a command line)", kWrapKey,
     kSecret},
    {0, "kek-file", "FILE", "the key-encryption key: the first line of FILE", kKeyed | kWrapKey},
    {0, "wrapped-key", "HEX",
     "WrappedKeyBlock, 32 hex digits (from zeph wrap-key):\na version-3 file (others can read a command "
     "line)",
     kKeyed, kSecret},
    {0, "wrapped-key-file", "FILE", "the WrappedKeyBlock: first line of FILE", kKeyed},
    {0, "new-kek", "HEX", "the new key-encryption key, 10 hex digits\n(others can read a command line)",
     kRekey, kSecret},
    {0, "new-kek-file", "FILE", "the new key-encryption key: the first line of FILE", kRekey},
    {0, "new-wrapped-key", "HEX", "the new WrappedKeyBlock, 32 hex digits\n(others can read a command line)",
     kRekey, kSecret},
    {0, "new-wrapped-key-file", "FILE", "the new WrappedKeyBlock: the first line of FILE", kRekey},
    {0, "allow-inexact", nullptr, "keep output that would not decode back exactly\n(with a warning)",
     kEncode},
    {0, "allow-partial", nullptr,
     "encode even if most audio would stay in the clear\n(with a warning giving the share enciphered)",
     kEncode},
    {'q', "quiet", nullptr, "no progress display"},
    {'v', "verbose", nullptr, "say what was done with each file"},
    {'h', "help", nullptr, "show this help and exit"},
};

// Shared by the program help and each command's help, so the promise about exit codes has one
// wording. The 141 is the shell's 128 plus 13, the number of SIGPIPE.
const char kExitCodes[] =
    "Exit status: 0 if all went well, 1 if a file could not be done (the others\n"
    "still are), 2 for a command line that cannot work. When standard output is\n"
    "a pipe that closes early, zeph ends quietly as SIGPIPE ends it (status 141\n"
    "in a shell).\n";

// Rows are filled by position: name, bit, summary, usage, about, keys, examples, then the function
// that runs the command. The five texts in a row are all string literals, so two in the wrong
// order still compile and only show up as garbled help. About, keys and examples must end with a
// newline, because CommandHelp adds just the blank line after them. Row order is the order of the
// program help and of CommandNames.
const std::vector<Command> kCommands = {
    {"encode", kEncode, "make Zeph files from MP3 files", "zeph encode [OPTION]... FILE...",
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
     RunEncode},
    {"decode", kDecode, "recover the MP3 files from Zeph files", "zeph decode [OPTION]... FILE...",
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
     RunDecode},
    {"info", kInfo, "describe Zeph files and MP3 files", "zeph info [OPTION]... FILE...",
     "Describes each FILE: its format, size, frames, bit rate and duration. With a\n"
     "key option it also says whether that key opens the file.\n",
     "A key option is not needed; at most one may be given.\n",
     "  zeph info song.zeph\n"
     "  zeph info --json *.zeph\n",
     RunInfo},
    {"wrap-key", kWrapKey, "make a WrappedKeyBlock (for --wrapped-key) from a KEK", "zeph wrap-key --kek HEX",
     "Prints a WrappedKeyBlock of the key-encryption key under this build's\n"
     "MasterKey, as 32 hex digits for encode and decode --wrapped-key. Eleven of\n"
     "its bytes are random, so each run prints another block; each one works.\n",
     "A KEK (10 hex digits) is needed: --kek, --kek-file FILE or ZEPH_KEK; else,\n"
     "on a terminal, it is asked for without echo.\n",
     "  zeph wrap-key --kek 5EC0DE7A11\n", RunWrapKey},
    {"rekey", kRekey, "put Zeph files under a new key, without encoding them again",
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
     RunRekey},
    {"new-kek", kNewKek, "make a new key-encryption key, into a file only you can read",
     "zeph new-kek -o FILE",
     "Draws a key-encryption key (10 hex digits) from the system's random source\n"
     "and writes it to FILE, a new file only you can read (an existing file or a\n"
     "symbolic link under the name is refused), for --kek-file. -o - prints it\n"
     "instead.\n",
     "No key is needed.\n", "  zeph new-kek -o new.kek\n", RunNewKek},
};

}  // namespace

// A name can stand in several rows, so a search by name alone is not enough: the first
// "skip-existing" row belongs to encode and decode, and rekey's is the second. Callers must test
// the command mask as well.
const std::vector<OptionSpec>& OptionTable()
{
    return kOptions;
}

// The reference is to a table built during static initialization, so initializers in other source
// files must not rely on it being filled yet.
const std::vector<Command>& CommandTable()
{
    return kCommands;
}

// Returns copies in table order, so moving a row in kOptions moves it in the help too.
std::vector<OptionSpec> OptionsOf(const Command& command)
{
    std::vector<OptionSpec> options;
    // For rekey, the three "recursive" rows give one match, the one masked kDecode | kRekey. This
    // holds while rows of the same name have masks that do not overlap. The quiet, verbose and
    // help rows name no mask and depend on the default in OptionSpec.
    for (const OptionSpec& o : kOptions)
        if ((o.commands & command.bit) != 0) options.push_back(o);
    return options;
}

// Names come without the leading dashes, in order of first appearance.
std::vector<std::string> SecretOptionNames()
{
    std::vector<std::string> names;
    // "kek" has two secret rows, one for the keyed commands and one for wrap-key, so names already
    // taken are skipped: five marked rows give four names. The scan is quadratic, which does not
    // matter at this size.
    for (const OptionSpec& o : kOptions)
        if (o.secret && std::find(names.begin(), names.end(), o.name) == names.end())
            names.emplace_back(o.name);
    return names;
}

std::string ProgramHelp()
{
    std::string s =
        "Usage: zeph COMMAND [OPTION]... [FILE]...\n"
        "Makes Zeph files from MP3 files and opens them again: MPEG audio with its\n"
        "frames enciphered under a key.\n\nCommands:\n";
    for (const Command& c : CommandTable()) {
        std::string line = "  ";
        line += c.name;
        // Pads the name to a 12-column field: "  encode" is 8 characters and gets 4 spaces, "
        // wrap-key" is 10 and gets 2. resize also cuts, so a name of 10 letters would touch its
        // summary and a longer one would lose its end.
        line.resize(12, ' ');
        s += line + c.summary + "\n";
    }
    // help is written out here because the loop above only sees rows of the command table.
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
    // The leading std::string makes the chain string concatenation; two plain literals or pointers
    // cannot be added. OptionLines receives only this command's rows, so options of other commands
    // never show up.
    std::string s = std::string("Usage: ") + c.usage + "\n" + c.about + "\nOptions:\n" +
                    OptionLines(OptionsOf(c)) + "\n" + c.keys + "\nExamples:\n" + c.examples + "\n" +
                    kExitCodes;
    return s;
}

// The match is exact and case-sensitive, with no abbreviations. The pointer leads into the static
// table, so the caller must not free it and it stays good while the program runs.
const Command* FindCommand(const std::string& name)
{
    for (const Command& c : CommandTable())
        if (name == c.name) return &c;
    // Also the answer for "help" and for an empty name, so callers have to deal with help before
    // they treat null as an unknown command.
    return nullptr;
}

std::vector<std::string> CommandNames()
{
    std::vector<std::string> names;
    for (const Command& c : CommandTable()) names.emplace_back(c.name);
    // Makes seven names from six rows. Passing this last one to FindCommand gives null.
    names.emplace_back("help");
    return names;
}

}  // namespace zeph::host
