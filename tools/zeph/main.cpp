// zeph: the command-line host. Parses arguments and hands each file to the
// in-process commands; parallel work is done by worker processes, since the
// library allows one call at a time per process.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "keys.h"

namespace {

using namespace zeph::host;

constexpr int kUsage = 2;

// Set while a progress line may stand on the terminal.
bool g_progressShown = false;

// One line on stderr in one write, so lines of worker processes never mix;
// over a progress line, that line is cleared first.
void Say(const std::string& line)
{
    const std::string s = (g_progressShown ? "\r\033[K" : "") + ("zeph: " + line) + "\n";
    [[maybe_unused]] const ssize_t n = write(2, s.data(), s.size());
}

// Standard output written directly and checked: output lost on a full
// device or a closed pipe must not pass for success.
bool WriteStdout(const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = write(1, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Say(std::string("stdout: ") + (n < 0 ? std::strerror(errno) : "write made no progress"));
            return false;
        }
        at += static_cast<size_t>(n);
    }
    return true;
}

int Report(const Status& st)
{
    for (const std::string& w : st.warnings) Say("warning: " + w);
    if (st.code != 0) {
        Say(st.message);
        return st.code;
    }
    return WriteStdout(st.output) ? 0 : 1;
}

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

std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Progress on stderr: files done, bytes read, throughput; at most a few
// updates a second.
class Progress {
public:
    Progress(bool on, size_t files) : on_(on), files_(files), start_(Clock::now()), last_(start_)
    {
        g_progressShown = on;
    }
    void Add(int64_t bytes, int files)
    {
        bytes_ += bytes;
        done_ += files;
        if (!on_) return;
        const auto now = Clock::now();
        if (files == 0 && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        const double secs = std::chrono::duration<double>(now - start_).count();
        const double mib = static_cast<double>(bytes_) / (1 << 20);
        char line[160];
        std::snprintf(line, sizeof line, "\r%zu/%zu files, %.1f MiB, %.1f MiB/s   ", done_, files_, mib,
                      secs > 0 ? mib / secs : 0.0);
        [[maybe_unused]] const ssize_t n = write(2, line, std::strlen(line));
    }
    void End()
    {
        if (on_ && (bytes_ > 0 || done_ > 0)) [[maybe_unused]]
            const ssize_t n = write(2, "\n", 1);
    }
    bool on() const { return on_; }

private:
    using Clock = std::chrono::steady_clock;
    bool on_;
    size_t files_, done_ = 0;
    int64_t bytes_ = 0;
    Clock::time_point start_, last_;
};

struct Job {
    std::string in, out;
};

// What a worker tells the parent: bytes read, files finished.
struct Tick {
    int64_t bytes;
    int32_t files;
};

// Encodes the files whose turn `next` hands out, one after the other.
int EncodeSome(const std::vector<Job>& jobs, std::atomic<size_t>& next, EncodeOptions options,
               const std::function<void(Tick)>& tick)
{
    int rc = 0;
    options.progress = [&](size_t n) { tick(Tick{static_cast<int64_t>(n), 0}); };
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
        if (Report(EncodeFile(jobs[i].in, jobs[i].out, options)) != 0) rc = 1;
        tick(Tick{0, 1});
    }
    return rc;
}

int RunEncode(const std::vector<Job>& jobs, const EncodeOptions& options, unsigned workers, bool showProgress)
{
    Progress progress(showProgress, jobs.size());
    workers = static_cast<unsigned>(std::min<size_t>(workers, jobs.size()));
    if (workers <= 1) {
        std::atomic<size_t> next{0};
        const int rc = EncodeSome(jobs, next, options, [&](Tick t) { progress.Add(t.bytes, t.files); });
        progress.End();
        return rc;
    }

    // Workers take the next file as they finish one, from a counter they
    // share, so one long file does not hold up a fixed share of others.
    void* shared =
        mmap(nullptr, sizeof(std::atomic<size_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        Say(std::string("cannot share work between processes: ") + std::strerror(errno));
        return 1;
    }
    static_assert(std::atomic<size_t>::is_always_lock_free);
    auto* next = new (shared) std::atomic<size_t>(0);

    int pipeFds[2] = {-1, -1};
    if (progress.on() && pipe(pipeFds) != 0) pipeFds[0] = pipeFds[1] = -1;
    std::vector<pid_t> children;
    int rc = 0;
    for (unsigned w = 0; w < workers; ++w) {
        const pid_t pid = fork();
        if (pid < 0) {
            Say(std::string("cannot start a worker process: ") + std::strerror(errno));
            rc = 1;
            break;
        }
        if (pid == 0) {
            if (pipeFds[0] >= 0) close(pipeFds[0]);
            const int wfd = pipeFds[1];
            const int code = EncodeSome(jobs, *next, options, [wfd](Tick t) {
                if (wfd >= 0) [[maybe_unused]]
                    const ssize_t n = write(wfd, &t, sizeof t);
            });
            _exit(code);
        }
        children.push_back(pid);
    }
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    if (pipeFds[0] >= 0) {
        // Records are smaller than PIPE_BUF, so each arrives whole.
        Tick t;
        for (;;) {
            const ssize_t n = read(pipeFds[0], &t, sizeof t);
            if (n == static_cast<ssize_t>(sizeof t)) {
                progress.Add(t.bytes, t.files);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        close(pipeFds[0]);
    }
    for (const pid_t pid : children) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
        if (WIFSIGNALED(status)) Say("a worker process died of signal " + std::to_string(WTERMSIG(status)));
    }
    munmap(shared, sizeof(std::atomic<size_t>));
    progress.End();
    return rc;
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
    if (!out.empty() && inputs.size() > 1) {
        Say("-o names one output; use -d DIR for several inputs");
        return kUsage;
    }
    const bool fromStdin = std::find(inputs.begin(), inputs.end(), "-") != inputs.end();
    if (fromStdin && inputs.size() > 1) {
        Say("- (standard input) must be the only input");
        return kUsage;
    }
    if (fromStdin && !dir.empty()) {
        Say("-d needs named inputs; use -o for standard input");
        return kUsage;
    }
    std::vector<Job> list;
    for (const std::string& name : inputs) {
        std::string target = out;
        if (target.empty()) {
            if (name == "-")
                target = "-";
            else if (!dir.empty())
                target = dir + "/" + BaseName(EncodedName(name));
            else
                target = EncodedName(name);
        }
        for (const Job& j : list)
            if (j.out == target) {
                Say(name + ": output " + target + " would also be written for " + j.in);
                return kUsage;
            }
        list.push_back(Job{name, target});
    }
    EncodeOptions options;
    options.key = key;
    options.force = force;
    options.allowInexact = allowInexact;
    options.window = window;
    return RunEncode(list, options, fromStdin ? 1 : jobs, !quiet && isatty(2));
}
