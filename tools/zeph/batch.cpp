// SPDX-License-Identifier: BSD-2-Clause
#include "batch.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

namespace zeph::host {
namespace {

// Set while a progress line may stand on the terminal.
bool g_progressShown = false;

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

// The output of one input. Built by appending: GCC 12 at -O3 warns falsely
// (-Wrestrict) on assignments and + chains of strings here.
std::string OutputFor(const std::string& name, const std::string& out, const std::string& dir)
{
    if (!out.empty()) return out;
    if (name == "-") return name;
    const std::string named = EncodedName(name);
    if (dir.empty()) return named;
    std::string joined = dir;
    joined += '/';
    joined += BaseName(named);
    return joined;
}

}  // namespace

// Over a progress line, that line is cleared first.
void Say(const std::string& line)
{
    const std::string s = (g_progressShown ? "\r\033[K" : "") + ("zeph: " + line) + "\n";
    [[maybe_unused]] const ssize_t n = write(2, s.data(), s.size());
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

std::vector<Job> PlanEncode(const std::vector<std::string>& inputs, const std::string& out,
                            const std::string& dir, std::string& problem)
{
    problem.clear();
    if (!out.empty() && inputs.size() > 1) {
        problem = "-o names one output; use -d DIR for several inputs";
        return {};
    }
    const bool fromStdin = std::find(inputs.begin(), inputs.end(), "-") != inputs.end();
    if (fromStdin && inputs.size() > 1) {
        problem = "- (standard input) must be the only input";
        return {};
    }
    if (fromStdin && !dir.empty()) {
        problem = "-d needs named inputs; use -o for standard input";
        return {};
    }
    std::vector<Job> list;
    for (const std::string& name : inputs) {
        const std::string target = OutputFor(name, out, dir);
        for (const Job& j : list)
            if (j.out == target) {
                problem = name + ": output " + target + " would also be written for " + j.in;
                return {};
            }
        list.push_back(Job{name, target});
    }
    return list;
}

int EncodeAll(const std::vector<Job>& jobs, const EncodeOptions& options, unsigned workers, bool showProgress)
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

}  // namespace zeph::host
