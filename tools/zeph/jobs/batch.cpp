// SPDX-License-Identifier: BSD-2-Clause
#include "batch.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>

#include "cleanup.h"
#include "console.h"
#include "file_io.h"
#include "platform.h"
#include "report.h"
#include "threads.h"
#include "workers.h"

namespace zeph::host {
namespace {

namespace fs = std::filesystem;

// Progress on stderr: files done and failed, bytes read of how many (when
// every input's size is known), throughput; at most a few updates a second.
// Counts are kept without the display too: they make the closing summary.
class Progress {
public:
    Progress(bool on, const std::vector<Job>& jobs)
        : on_(on), files_(jobs.size()), start_(Clock::now()), last_(start_)
    {
        SetProgressShown(on);
        if (files_ == 1) name_ = jobs[0].in == "-" ? "stdin" : jobs[0].in;
        for (const Job& job : jobs) {
            FileInfo st;
            if (job.unreadable.empty() && (job.in == "-" || !InfoAt(job.in, st) || !st.IsRegular())) {
                total_ = -1;
                break;
            }
            total_ += st.size;
        }
    }
    void Add(int64_t bytes, int done, int failed)
    {
        bytes_ += bytes;
        done_ += static_cast<size_t>(done);
        failed_ += static_cast<size_t>(failed);
        if (!on_) return;
        const auto now = Clock::now();
        if (done == 0 && failed == 0 && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        const double secs = std::chrono::duration<double>(now - start_).count();
        const double mib = static_cast<double>(bytes_) / (1 << 20);
        std::string line = "\r";
        char part[160];
        if (files_ == 1) {
            line += Printable(name_) + ": ";
        } else {
            std::snprintf(part, sizeof part, "%zu of %zu files done", done_, files_);
            line += part;
            if (failed_ > 0) {
                std::snprintf(part, sizeof part, ", %zu failed", failed_);
                line += part;
            }
            line += ": ";
        }
        if (total_ >= 0) {
            // A retry reads a file again: the share stays at most whole.
            const int64_t shown = std::min(bytes_, total_);
            std::snprintf(part, sizeof part, "%.1f of %.1f MiB (%d%%), ",
                          static_cast<double>(shown) / (1 << 20), static_cast<double>(total_) / (1 << 20),
                          total_ > 0 ? static_cast<int>(100 * shown / total_) : 100);
        } else {
            std::snprintf(part, sizeof part, "%.1f MiB, ", mib);
        }
        line += part;
        std::snprintf(part, sizeof part, "%.1f MiB/s   ", secs > 0 ? mib / secs : 0.0);
        line += part;
        [[maybe_unused]] const std::ptrdiff_t n = WriteSome(2, line.data(), line.size());
    }
    // Ends the display: the last line stays when all went well; where
    // anything failed it is cleared, so that the messages (and a summary
    // line, shown or not) are what the terminal is left with.
    void End()
    {
        if (on_ && (bytes_ > 0 || done_ > 0 || failed_ > 0)) {
            const char* const end = failed_ > 0 ? "\r\033[K" : "\n";
            [[maybe_unused]] const std::ptrdiff_t n = WriteSome(2, end, std::strlen(end));
        }
        SetProgressShown(false);
        if (files_ > 1 && failed_ > 0)
            Say(std::to_string(failed_) + " of " + std::to_string(files_) + " files failed, " +
                std::to_string(done_) + " done");
    }
    bool on() const { return on_; }

private:
    using Clock = std::chrono::steady_clock;
    bool on_;
    size_t files_, done_ = 0, failed_ = 0;
    int64_t bytes_ = 0, total_ = 0;
    std::string name_;
    Clock::time_point start_, last_;
};

}  // namespace

int RunSome(const std::vector<Job>& jobs, std::atomic<size_t>& next, const Work& work,
            const std::function<void(Tick)>& tick, std::atomic<int64_t>* inHand)
{
    int rc = kExitOk;
    const std::function<void(size_t)> progress = [&](size_t n) { tick(Tick{static_cast<int64_t>(n), 0, 0}); };
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
        if (inHand != nullptr) {
            inHand->store(static_cast<int64_t>(i));
            TestStop("worker-job");
        }
        const auto start = std::chrono::steady_clock::now();
        Status st;
        if (jobs[i].unreadable.empty()) {
            st = RunJob(work, jobs[i], progress);
        } else {
            st.code = kExitFailure;
            st.message = jobs[i].in + ": " + jobs[i].unreadable;
        }
        RecordJob(jobs[i].in, jobs[i].out, st,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        const bool ok = Report(st) == kExitOk && ReportWritten();
        if (!ok) rc = kExitFailure;
        if (!ok && work.failFast) next.store(kStopped);
        if (inHand != nullptr) inHand->store(-1);
        tick(Tick{0, ok ? 1 : 0, ok ? 0 : 1});
    }
    return rc;
}

namespace {

bool EndsWithNoCase(const std::string& s, const char* end)
{
    const size_t n = std::strlen(end);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != end[i]) return false;
    return true;
}

// The endings -r takes for a command.
std::vector<const char*> EndingsFor(Naming naming)
{
    if (naming == Naming::Encode) return {".mp3"};
    if (naming == Naming::Decode || naming == Naming::InPlace) return {".zeph"};
    return {".zeph", ".mp3"};
}

// A file a -r walk found, or a folder in the tree it could not read
// (`unreadable` says why).
struct Found {
    fs::path path;
    std::string unreadable;
    bool operator<(const Found& other) const { return path < other.path; }
};

// Adds the regular files in `folder` and the folders below it whose names
// have one of `endings`. Symlinks are neither followed nor taken: a tree
// may hold links to anywhere. A folder that cannot be read is noted and
// the walk goes on: one locked folder does not stop the rest of the tree.
void Walk(const fs::path& folder, const std::vector<const char*>& endings, std::vector<Found>& found)
{
    std::error_code ec;
    std::vector<fs::path> folders;
    fs::directory_iterator it(folder, fs::directory_options::none, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(st)) folders.push_back(it->path());
        if (!fs::is_regular_file(st)) continue;
        const std::string name = NameOf(it->path().filename());
        for (const char* e : endings)
            if (EndsWithNoCase(name, e) && name.size() > std::strlen(e)) {
                found.push_back(Found{it->path(), ""});
                break;
            }
    }
    if (ec)
        found.push_back(
            Found{folder, "cannot read this folder (" + ec.message() + "); its files are not done"});
    for (const fs::path& f : folders) Walk(f, endings, found);
}

// What Walk finds under `root`, in name order; a root that cannot be read
// at all is a Failure (the user named it).
std::vector<Found> FilesUnder(const std::string& root, const std::vector<const char*>& endings)
{
    std::vector<Found> found;
    std::error_code ec;
    fs::directory_iterator probe(PathOf(root), fs::directory_options::none, ec);
    if (ec) throw Failure(root, ec.message());
    Walk(PathOf(root), endings, found);
    std::sort(found.begin(), found.end());
    return found;
}

// `path` below the folder `root` it was found under, '/' between folders.
std::string Below(const fs::path& path, const std::string& root)
{
    const std::u8string below = path.lexically_relative(PathOf(root)).generic_u8string();
    return std::string(below.begin(), below.end());
}

// Why a file under a device's name is not taken (Windows).
std::string DeviceRefusal(const std::string& in)
{
    return "is the device " + DeviceNameOf(in) +
           " here: NUL, CON, PRN, AUX, COM1-9 and LPT1-9, with any ending, name devices in every folder "
           "(rename the file)";
}

// The output name of `in` (a path as given) under `naming`.
std::string Named(const std::string& in, Naming naming)
{
    const std::string name = naming == Naming::Encode ? EncodedName(in) : DecodedName(in);
    if (name.empty())
        throw UsageError(naming == Naming::Encode
                             ? in + ": already ends in .zeph (name its output with -o)"
                             : in + ": does not end in .zeph (name its output with -o, or use -c)");
    return name;
}

// A name as the file system resolves it: the folder made absolute with its
// symlinks resolved, the last part as given (an output's last part is
// replaced, never followed); `resolved` follows the last part too.
std::string Normalised(const std::string& name, bool resolved)
{
    std::error_code ec;
    const fs::path p = fs::absolute(PathOf(name), ec).lexically_normal();
    if (resolved) {
        const fs::path whole = fs::weakly_canonical(p, ec);
        if (!ec) return NameOf(whole);
    }
    const fs::path folder = fs::weakly_canonical(p.parent_path(), ec);
    return NameOf((ec ? p.parent_path() : folder) / p.filename());
}

// The file a name stands for now, if any: device and inode, with and
// without following a final symlink.
std::vector<std::pair<uint64_t, uint64_t>> Identities(const std::string& name)
{
    std::vector<std::pair<uint64_t, uint64_t>> ids;
    FileInfo st;
    if (InfoAt(name, st)) ids.emplace_back(st.device, st.inode);
    if (InfoAt(name, st, false) && st.kind == FileInfo::Kind::SymbolicLink)
        ids.emplace_back(st.device, st.inode);
    return ids;
}

// Refuses a plan in which an output is an input (its own or another
// job's) or the output of another job: by file identity where the files
// exist, and by name, compared as the folder compares names (outputs that
// do not exist yet have no identity to compare).
void CheckDistinct(const std::vector<Job>& jobs)
{
    std::map<std::string, bool> ignoresCase;  // by folder, asked once each
    auto Keyed = [&](const std::string& path) {
        const std::string folder = NameOf(PathOf(path).parent_path());
        auto [at, fresh] = ignoresCase.emplace(folder, false);
        if (fresh) at->second = FolderIgnoresCase(folder);
        return at->second ? FoldedForFolder(path) : path;
    };
    std::map<std::pair<uint64_t, uint64_t>, size_t> inputIds;
    std::map<std::string, size_t> inputPaths, outputPaths;
    std::map<std::pair<uint64_t, uint64_t>, size_t> outputIds;
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].in == "-" || !jobs[i].unreadable.empty()) continue;
        for (const auto& id : Identities(jobs[i].in)) inputIds.emplace(id, i);
        inputPaths.emplace(Keyed(Normalised(jobs[i].in, false)), i);
        inputPaths.emplace(Keyed(Normalised(jobs[i].in, true)), i);
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        if (job.out.empty() || job.out == "-") continue;
        auto isInput = [&](size_t k) {
            std::string m = job.in;
            m += ": output ";
            m += job.out;
            m += k == i ? " is the input itself" : " is the input " + jobs[k].in;
            return UsageError(m + "; nothing done");
        };
        auto isOutput = [&](size_t k) {
            std::string m = job.in;
            m += ": output ";
            m += job.out;
            m += " would also be written for ";
            m += jobs[k].in;
            if (Normalised(jobs[k].out, false) != Normalised(job.out, false))
                m += " (its folder takes names that differ only in case for one)";
            return UsageError(m);
        };
        const std::string path = Keyed(Normalised(job.out, false));
        if (const auto at = inputPaths.find(path); at != inputPaths.end()) throw isInput(at->second);
        if (const auto [at, fresh] = outputPaths.emplace(path, i); !fresh) throw isOutput(at->second);
        for (const auto& id : Identities(job.out)) {
            if (const auto at = inputIds.find(id); at != inputIds.end()) throw isInput(at->second);
            if (const auto [at, fresh] = outputIds.emplace(id, i); !fresh && at->second != i)
                throw isOutput(at->second);
        }
    }
}

// Makes the folders the outputs under -d go into, from the folder -d
// names, held open for the run: the outputs are put there through it.
void MakeFolders(const std::string& dir, std::vector<Job>& jobs)
{
    std::error_code ec;
    if (fs::exists(fs::symlink_status(PathOf(dir), ec)) && !fs::is_directory(PathOf(dir), ec))
        throw Failure(dir, "is not a folder");
    if (!fs::is_directory(PathOf(dir), ec) && !fs::create_directories(PathOf(dir), ec) && ec)
        throw Failure(dir, "cannot make the folder: " + ec.message());
    const auto tree = std::make_shared<const Tree>(dir, true);
    for (Job& job : jobs) {
        if (job.outAt.below.empty()) continue;
        const size_t slash = job.outAt.below.find_last_of('/');
        if (slash != std::string::npos)
            tree->MakeFolders(job.outAt.below.substr(0, slash), NameOf(PathOf(job.out).parent_path()));
        job.outAt.tree = tree;
    }
}

}  // namespace

std::vector<Job> PlanJobs(const PlanRequest& request)
{
    const std::vector<std::string>& inputs = request.inputs;
    const bool outputs = request.naming != Naming::None && request.naming != Naming::InPlace;
    const bool fromStdin = std::find(inputs.begin(), inputs.end(), "-") != inputs.end();
    if (fromStdin && inputs.size() > 1) throw UsageError("- (standard input) must be the only input");
    if (fromStdin && !request.dir.empty())
        throw UsageError("-d needs named inputs; use -o for standard input");

    std::vector<Job> jobs;
    for (const std::string& name : inputs) {
        std::error_code ec;
        if (request.recursive && name != "-" && fs::is_directory(fs::symlink_status(PathOf(name), ec))) {
            // The files are opened from the folder walked, not by their names.
            const auto tree = std::make_shared<const Tree>(name, false);
            for (const Found& file : FilesUnder(name, EndingsFor(request.naming))) {
                Job job;
                job.in = NameOf(file.path);
                if (!file.unreadable.empty() || !DeviceNameOf(job.in).empty()) {
                    job.unreadable = file.unreadable.empty() ? DeviceRefusal(job.in) : file.unreadable;
                    jobs.push_back(job);
                    continue;
                }
                job.inAt = InTree{tree, Below(file.path, name)};
                if (outputs) {
                    const std::string named = Named(job.in, request.naming);
                    const std::string below = Below(PathOf(named), name);
                    job.out = request.dir.empty() ? named : NameOf(PathOf(request.dir) / PathOf(below));
                    job.outAt = InTree{request.dir.empty() ? tree : nullptr, below};
                }
                jobs.push_back(job);
            }
            continue;
        }
        Job job;
        job.in = name;
        // Never opened: opening a serial port's name can wait for ever.
        if (name != "-" && !DeviceNameOf(name).empty()) {
            job.unreadable = DeviceRefusal(name);
            jobs.push_back(job);
            continue;
        }
        if (name != "-" && !request.recursive && fs::is_directory(PathOf(name), ec)) {
            // Said in its turn, as a folder -r could not read is.
            const char* const files = request.naming == Naming::Encode ? ".mp3"
                                      : request.naming == Naming::None ? ".zeph and .mp3"
                                                                       : ".zeph";
            job.unreadable = std::string("is a folder (-r takes the ") + files + " files in it)";
            jobs.push_back(job);
            continue;
        }
        if (outputs && !request.out.empty()) {
            job.out = request.out;
            job.named = true;
        } else if (outputs && name == "-") {
            job.out = "-";
        } else if (outputs) {
            const std::string named = Named(name, request.naming);
            job.out = request.dir.empty() ? named : NameOf(PathOf(request.dir) / PathOf(named).filename());
            if (!request.dir.empty()) job.outAt.below = NameOf(PathOf(named).filename());
        }
        jobs.push_back(job);
    }
    if (!request.out.empty() && jobs.size() > 1)
        throw UsageError(request.out == "-"
                             ? "standard output (-c, -o -) takes one input; use -d DIR for several"
                             : "-o names one output; use -d DIR for several inputs");
    if (jobs.empty()) throw Failure(inputs.front(), "no file to take in the folders named");
    if (outputs) CheckDistinct(jobs);
    if (!request.dir.empty()) MakeFolders(request.dir, jobs);
    return jobs;
}

namespace {

// The workers of a batch, for each worker's share of the processors: every
// worker's pipeline threads (threads.h) count only that share, so that N
// workers and their threads do not fight over the cores.
std::atomic<unsigned> g_workers{1};
unsigned WorkerShare()
{
    return std::max(1u, ProcessorsAvailable() / std::max(1u, g_workers.load()));
}

}  // namespace

void ShareProcessorsAmong(unsigned workers)
{
    g_workers.store(workers);
    SetProcessorCount(WorkerShare);
}

int RunAll(const std::vector<Job>& jobs, const Work& work, unsigned workers, bool showProgress)
{
    TestStop("planned");
    Progress progress(showProgress, jobs);
    workers = static_cast<unsigned>(std::min<size_t>(workers, jobs.size()));
    const auto tally = [&](Tick t) { progress.Add(t.bytes, t.done, t.failed); };
    int rc;
    if (workers <= 1) {
        std::atomic<size_t> next{0};
        rc = RunSome(jobs, next, work, tally);
    } else {
        TestStop("workers-starting");
        ShareProcessorsAmong(workers);
        rc = RunInWorkers(jobs, work, workers, tally);
    }
    progress.End();
    return rc;
}

}  // namespace zeph::host
