// SPDX-License-Identifier: BSD-2-Clause
// zeph: the command-line host. Only parses arguments: the commands are in
// zeph_host (commands.h, batch.h).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "batch.h"
#include "commands.h"
#include "keys.h"

namespace {

using namespace zeph::host;

constexpr int kUsage = 2;

// Checks --kek / --wrapped-key: exactly one given (unless optional), well formed.
bool TakeKey(const std::string& kek, const std::string& wrapped, bool optional, KeyArg& key)
{
    if (kek.empty() == wrapped.empty()) {
        if (optional && kek.empty()) return true;
        Say("give exactly one of --kek HEX (version 2) and --wrapped-key HEX (version 3)");
        return false;
    }
    const bool isKek = !kek.empty();
    const std::string& hex = isKek ? kek : wrapped;
    const std::string problem =
        CheckHex(hex, isKek ? kKekDigits : kWrappedDigits, isKek ? "--kek" : "--wrapped-key");
    if (!problem.empty()) {
        Say(problem);
        return false;
    }
    key.kind = isKek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
    key.hex = hex;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // Write errors are reported as such: a full file (EFBIG) or a closed
    // pipe (EPIPE) must not kill the process before it can clean up.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app{"Makes and opens Zeph files: MPEG audio with its frames enciphered."};
    app.set_version_flag("--version", "zeph " ZEPH_VERSION " (library " ZEPH_LIBRARY_VERSION ")");
    app.require_subcommand(1);

    std::vector<std::string> inputs;
    std::string in, out, dir, kek, wrapped;
    bool force = false, quiet = false, allowInexact = false, json = false;
    unsigned jobs = 1;

    CLI::App* encode = app.add_subcommand("encode", "Make Zeph files from MPEG audio files");
    encode->add_option("IN", inputs, "input files (- for standard input)")->required();
    auto* encOut = encode->add_option("-o,--output", out, "output file (- for standard output)");
    encode->add_option("-d,--dir", dir, "folder for the outputs, named after the inputs")->excludes(encOut);
    encode->add_option("--kek", kek, "key-encryption key, 10 hex digits: a version-2 file");
    encode->add_option("--wrapped-key", wrapped,
                       "WrappedKeyBlock, 32 hex digits (see wrap-key): a version-3 file");
    encode->add_flag("--force", force, "replace existing output files");
    encode->add_option("--jobs", jobs, "encode in this many worker processes")->check(CLI::Range(1u, 256u));
    encode->add_flag("--quiet", quiet, "no progress display");
    encode->add_flag("--allow-inexact", allowInexact,
                     "keep output that would not decode back exactly (with a warning)");

    CLI::App* decode = app.add_subcommand("decode", "Recover the MPEG audio of a Zeph file");
    decode->add_option("IN", in, "input file (- for standard input)")->required();
    decode->add_option("-o,--output", out, "output file (- for standard output)");
    decode->add_option("--kek", kek, "key-encryption key of a version-2 file");
    decode->add_option("--wrapped-key", wrapped, "WrappedKeyBlock of a version-3 file");
    decode->add_flag("--force", force, "replace an existing output file");

    CLI::App* info = app.add_subcommand("info", "Describe a Zeph file (or a plain MPEG audio file)");
    info->add_option("IN", in, "input file (- for standard input)")->required();
    info->add_option("--kek", kek, "check this key-encryption key (version 2)");
    info->add_option("--wrapped-key", wrapped, "check this WrappedKeyBlock (version 3)");
    info->add_flag("--json", json, "print one JSON object");

    CLI::App* wrapKey = app.add_subcommand("wrap-key", "Make a WrappedKeyBlock for --wrapped-key from a KEK");
    wrapKey->add_option("--kek", kek, "key-encryption key, 10 hex digits")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (app.exit(e) != 0) return kUsage;
        // --help and --version succeed only if what they print was written.
        std::cout.flush();
        if (!std::cout) {
            Say(std::string("stdout: ") + std::strerror(errno));
            return 1;
        }
        return 0;
    }

    const size_t window = WindowFromEnvironment();
    KeyArg key;
    if (*wrapKey) {
        if (!TakeKey(kek, "", false, key)) return kUsage;
        return Report(WrapKey(kek));
    }
    if (*info) {
        if (!TakeKey(kek, wrapped, true, key)) return kUsage;
        return Report(InfoFile(in, key, json, window));
    }
    if (*decode) {
        if (!TakeKey(kek, wrapped, false, key)) return kUsage;
        return Report(
            DecodeFile(in, out.empty() ? (in == "-" ? "-" : DecodedName(in)) : out, key, force, window));
    }

    if (!TakeKey(kek, wrapped, false, key)) return kUsage;
    std::string problem;
    const std::vector<Job> list = PlanEncode(inputs, out, dir, problem);
    if (!problem.empty()) {
        Say(problem);
        return kUsage;
    }
    EncodeOptions options;
    options.key = key;
    options.force = force;
    options.allowInexact = allowInexact;
    options.window = window;
    return EncodeAll(list, options, jobs, !quiet && isatty(2));
}
