// SPDX-License-Identifier: BSD-2-Clause
// workers.h on Windows: the library's state is the process's, so workers
// are processes here too. Each is this program started anew
// (CreateProcessW of GetModuleFileNameW) with one hidden argument, the
// handle of an inherited pipe; the pipe brings it the parent's plan (the
// jobs) and work (the command's settings and keys), what it says on
// standard error (--verbose), the report it appends to, and the handles of
// what the batch shares (the next job's counter and the jobs in hand, in
// shared memory, and the pipe for progress). A worker reads no command
// line, plans nothing and runs no command of its own: it runs its share of
// the parent's jobs and ends. No key is on a command line or in an
// environment block. Workers run in a job object that ends them with the
// parent, however it ends.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cleanup.h"
#include "console.h"
#include "report.h"
#include "secret.h"
#include "windows_util.h"
#include "workers.h"

namespace zeph::host {
namespace {

constexpr char kWorkerArgument[] = "--zeph-worker-setup=";
constexpr uint32_t kSetupMagic = 0x5a575331;  // "ZWS1"
// The work a batch's processes share: the next job, then each worker's job
// in hand (-1: none).
constexpr size_t kInHandOffset = 64;
// Then each worker's temporary file (windows_util.h).
constexpr size_t kSlotsOffset = 4096;
constexpr size_t kMaxWorkers = 256;

// The setup of a worker, as the parent writes it into the pipe: numbers
// and length-prefixed strings, in this process's own byte order.
class Packer {
public:
    void Number(uint64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void Text(const char* s, size_t n)
    {
        Number(n);
        bytes_.append(s, n);
    }
    void Text(const std::string& s) { Text(s.data(), s.size()); }
    std::string& bytes() { return bytes_; }
    ~Packer() { SecureWipe(bytes_.data(), bytes_.size()); }

private:
    std::string bytes_;
};

class Unpacker {
public:
    explicit Unpacker(const std::string& bytes) : bytes_(bytes) {}
    uint64_t Number()
    {
        uint64_t v = 0;
        if (at_ + sizeof v > bytes_.size()) throw std::runtime_error("a worker's setup is cut short");
        std::memcpy(&v, bytes_.data() + at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    std::string Text()
    {
        const uint64_t n = Number();
        if (n > bytes_.size() - at_) throw std::runtime_error("a worker's setup is cut short");
        std::string s = bytes_.substr(at_, n);
        at_ += n;
        return s;
    }

private:
    const std::string& bytes_;
    size_t at_ = 0;
};

struct WorkerSetup {
    unsigned index = 0;
    HANDLE shared = nullptr, ticks = nullptr;
    std::vector<Job> jobs;
    Work work;
};

bool WriteAll(HANDLE h, const char* bytes, size_t size)
{
    while (size > 0) {
        DWORD put = 0;
        if (!WriteFile(h, bytes, static_cast<DWORD>(std::min<size_t>(size, 1u << 20)), &put, nullptr))
            return false;
        bytes += put;
        size -= put;
    }
    return true;
}

std::string ReadAll(HANDLE h)
{
    std::string bytes;
    char buffer[1 << 16];
    for (DWORD got = 0; ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0;)
        bytes.append(buffer, got);
    return bytes;
}

HANDLE Inheritable(HANDLE h)
{
    HANDLE copy = nullptr;
    if (h == nullptr || h == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

std::string SystemError()
{
    return std::strerror(SetErrnoFrom(GetLastError()));
}

// A key and, for a ring (the user's key file), each of its keys.
void PackKey(Packer& p, const KeyArg& key)
{
    p.Number(static_cast<uint64_t>(key.kind));
    p.Text(key.hex.data(), key.hex.size());
    p.Number(key.ring.size());
    for (const KeyArg& k : key.ring) PackKey(p, k);
}

KeyArg UnpackKey(Unpacker& u, int depth = 0)
{
    KeyArg key;
    key.kind = static_cast<KeyArg::Kind>(u.Number());
    std::string hex = u.Text();
    key.hex = hex;
    SecureWipe(hex.data(), hex.size());
    const uint64_t n = u.Number();
    if (n > 0 && depth > 0) throw std::runtime_error("a worker's setup is cut short");
    for (uint64_t i = 0; i < n; ++i) key.ring.push_back(UnpackKey(u, depth + 1));
    return key;
}

// What the parent hands a worker: its share of the batch, whole.
void WriteSetup(HANDLE pipe, unsigned index, unsigned workers, HANDLE shared, HANDLE ticks, HANDLE report,
                const std::vector<Job>& jobs, const Work& work)
{
    Packer p;
    p.Number(kSetupMagic);
    p.Number(index);
    p.Number(workers);
    p.Text(KeyVariable());
    p.Number(reinterpret_cast<uintptr_t>(shared));
    p.Number(reinterpret_cast<uintptr_t>(ticks));
    p.Number(Verbose() ? 1 : 0);
    p.Number(reinterpret_cast<uintptr_t>(report));
    p.Text(ReportName());
    p.Text(ReportCommand());
    p.Number(static_cast<uint64_t>(work.command));
    PackKey(p, work.key);
    PackKey(p, work.newKey);
    for (const bool b : {work.force, work.namedOutput, work.allowInexact, work.allowPartial, work.strict,
                         work.json, work.skipExisting, work.verifyExisting, work.failFast})
        p.Number(b ? 1 : 0);
    p.Number(work.window);
    p.Number(jobs.size());
    for (const Job& job : jobs) {
        p.Text(job.in);
        p.Text(job.out);
        p.Number(job.named ? 1 : 0);
        p.Text(job.unreadable);
    }
    WriteAll(pipe, p.bytes().data(), p.bytes().size());
}

// A worker's setup, from the pipe its parent writes it into.
WorkerSetup ReadSetup(HANDLE pipe)
{
    std::string bytes = ReadAll(pipe);
    CloseHandle(pipe);
    WorkerSetup w;
    try {
        Unpacker u(bytes);
        if (u.Number() != kSetupMagic) throw std::runtime_error("not a worker's setup");
        w.index = static_cast<unsigned>(u.Number());
        if (w.index >= kMaxWorkers) throw std::runtime_error("not a worker's setup");
        const uint64_t workers = u.Number();
        if (workers == 0 || workers > kMaxWorkers) throw std::runtime_error("not a worker's setup");
        ShareProcessorsAmong(static_cast<unsigned>(workers));
        SetKeyVariable(u.Text());
        w.shared = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(u.Number()));
        w.ticks = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(u.Number()));
        SetVerbose(u.Number() != 0);
        const auto report = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(u.Number()));
        const std::string reportName = u.Text();
        const std::string reportCommand = u.Text();
        if (report != nullptr) {
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(report), _O_WRONLY | _O_APPEND);
            if (fd < 0) throw std::runtime_error("cannot take the report from the parent");
            TakeOverReport(fd, reportName, reportCommand);
        }
        w.work.command = static_cast<Work::Command>(u.Number());
        w.work.key = UnpackKey(u);
        w.work.newKey = UnpackKey(u);
        for (bool* b :
             {&w.work.force, &w.work.namedOutput, &w.work.allowInexact, &w.work.allowPartial, &w.work.strict,
              &w.work.json, &w.work.skipExisting, &w.work.verifyExisting, &w.work.failFast})
            *b = u.Number() != 0;
        w.work.window = static_cast<size_t>(u.Number());
        for (uint64_t n = u.Number(); n > 0; --n) {
            Job job;
            job.in = u.Text();
            job.out = u.Text();
            job.named = u.Number() != 0;
            job.unreadable = u.Text();
            w.jobs.push_back(job);
        }
    } catch (const std::exception& e) {
        SecureWipe(bytes.data(), bytes.size());
        WipeLiveSecrets();
        Say(std::string("worker process: ") + e.what());
        std::_Exit(kExitFailure);
    }
    SecureWipe(bytes.data(), bytes.size());
    return w;
}

constexpr size_t SharedSize()
{
    return kSlotsOffset + kMaxWorkers * kTemporarySlotSize * sizeof(wchar_t);
}

}  // namespace

void RunIfWorker(int argc, char** argv)
{
    if (argc != 2 || std::strncmp(argv[1], kWorkerArgument, sizeof kWorkerArgument - 1) != 0) return;
    const HANDLE pipe = reinterpret_cast<HANDLE>(
        static_cast<uintptr_t>(std::strtoull(argv[1] + sizeof kWorkerArgument - 1, nullptr, 10)));
    const WorkerSetup w = ReadSetup(pipe);
    // The parent's jobs, by the turns the shared counter hands out.
    void* view = MapViewOfFile(w.shared, FILE_MAP_ALL_ACCESS, 0, 0, SharedSize());
    if (view == nullptr) {
        WipeLiveSecrets();
        Say("worker process: cannot share work with the parent: " + SystemError());
        std::_Exit(kExitFailure);
    }
    auto* next = static_cast<std::atomic<size_t>*>(view);
    auto* inHand = reinterpret_cast<std::atomic<int64_t>*>(static_cast<char*>(view) + kInHandOffset);
    auto* slots = reinterpret_cast<wchar_t*>(static_cast<char*>(view) + kSlotsOffset);
    ShareTemporaryName(slots + w.index * kTemporarySlotSize);
    const HANDLE ticks = w.ticks;
    const int code = RunSome(
        w.jobs, *next, w.work,
        [ticks](Tick t) { WriteAll(ticks, reinterpret_cast<const char*>(&t), sizeof t); }, inHand + w.index);
    // std::_Exit runs no destructor: the keys are wiped here.
    WipeLiveSecrets();
    TestStop("worker-exit");
    std::_Exit(code);
}

int RunInWorkers(const std::vector<Job>& jobs, const Work& work, unsigned workers,
                 const std::function<void(Tick)>& tally)
{
    static_assert(kInHandOffset + kMaxWorkers * sizeof(std::atomic<int64_t>) <= kSlotsOffset);
    const size_t sharedSize = SharedSize();
    static_assert(std::atomic<size_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE shared = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0,
                                             static_cast<DWORD>(sharedSize), nullptr);
    void* view = shared != nullptr ? MapViewOfFile(shared, FILE_MAP_ALL_ACCESS, 0, 0, sharedSize) : nullptr;
    if (view == nullptr) {
        Say("cannot share work between processes: " + SystemError());
        if (shared != nullptr) CloseHandle(shared);
        return kExitFailure;
    }
    auto* next = new (view) std::atomic<size_t>(0);
    auto* inHand = reinterpret_cast<std::atomic<int64_t>*>(static_cast<char*>(view) + kInHandOffset);
    for (unsigned w = 0; w < workers; ++w) new (inHand + w) std::atomic<int64_t>(-1);
    // (A new mapping is zeros: every slot empty.)
    RememberWorkerSlots(reinterpret_cast<wchar_t*>(static_cast<char*>(view) + kSlotsOffset), workers);

    // The workers' ticks come back even without the display, for the summary.
    HANDLE ticksRead = nullptr, ticksWrite = nullptr;
    if (!CreatePipe(&ticksRead, &ticksWrite, &inherit, 0)) ticksRead = ticksWrite = nullptr;
    if (ticksRead != nullptr) SetHandleInformation(ticksRead, HANDLE_FLAG_INHERIT, 0);

    // Workers die with the parent, even one killed outright: closing the
    // job object (which the system does then) ends them.
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job != nullptr)
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    RememberWorkerJob(job);

    std::wstring program(32768, L'\0');
    program.resize(GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
    const HANDLE out = Inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
    const HANDLE err = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
    // The report, for the workers to append to (inherited, as a fork's is).
    const HANDLE report = ReportDescriptor() >= 0
                              ? Inheritable(reinterpret_cast<HANDLE>(_get_osfhandle(ReportDescriptor())))
                              : nullptr;

    std::vector<HANDLE> children;
    int rc = kExitOk;
    for (unsigned w = 0; w < workers; ++w) {
        HANDLE setupRead = nullptr, setupWrite = nullptr;
        if (!CreatePipe(&setupRead, &setupWrite, &inherit, 0)) {
            Say("cannot start a worker process: " + SystemError());
            rc = kExitFailure;
            break;
        }
        SetHandleInformation(setupWrite, HANDLE_FLAG_INHERIT, 0);
        // Standard input: nothing (the parent has read any list from it).
        const HANDLE inRead = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                          OPEN_EXISTING, 0, nullptr);
        std::wstring command = L"\"" + program + L"\" " + WideOf(kWorkerArgument) +
                               std::to_wstring(reinterpret_cast<uintptr_t>(setupRead));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = inRead;
        si.hStdOutput = out;
        si.hStdError = err;
        PROCESS_INFORMATION pi{};
        // A start can fail for a moment under load (wine has been seen to
        // say "Input/output error"); a few tries before giving up a worker.
        bool started = false;
        for (int attempt = 0; attempt < 3 && !started; ++attempt) {
            if (attempt > 0) Sleep(50);
            started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                     CREATE_SUSPENDED, nullptr, nullptr, &si, &pi) != 0;
        }
        const std::string why = started ? "" : SystemError();
        CloseHandle(setupRead);
        if (inRead != nullptr && inRead != INVALID_HANDLE_VALUE) CloseHandle(inRead);
        if (!started) {
            CloseHandle(setupWrite);
            Say("cannot start a worker process: " + why);
            rc = kExitFailure;
            break;
        }
        if (job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
        ResumeThread(pi.hThread);
        CloseHandle(pi.hThread);
        children.push_back(pi.hProcess);
        AddWorker(static_cast<pid_t>(pi.dwProcessId));
        WriteSetup(setupWrite, w, workers, shared, ticksWrite, report, jobs, work);
        CloseHandle(setupWrite);
    }
    if (out != nullptr) CloseHandle(out);
    if (err != nullptr) CloseHandle(err);
    if (ticksWrite != nullptr) CloseHandle(ticksWrite);
    if (report != nullptr) CloseHandle(report);
    if (ticksRead != nullptr) {
        // Records may arrive several at once; each is whole.
        std::string pending;
        char buffer[4096];
        for (DWORD got = 0; ReadFile(ticksRead, buffer, sizeof buffer, &got, nullptr) && got > 0;) {
            pending.append(buffer, got);
            size_t at = 0;
            for (; at + sizeof(Tick) <= pending.size(); at += sizeof(Tick)) {
                Tick t;
                std::memcpy(&t, pending.data() + at, sizeof t);
                tally(t);
            }
            pending.erase(0, at);
        }
        CloseHandle(ticksRead);
    }
    for (size_t w = 0; w < children.size(); ++w) {
        WaitForSingleObject(children[w], INFINITE);
        // Ended by a console event: the handler ends this process too.
        while (Ending()) Sleep(INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(children[w], &code);
        CloseHandle(children[w]);
        if (code != kExitOk) rc = kExitFailure;
        // A worker that ended otherwise than by its own exit left a job in
        // hand (one that ends by itself has none) or a status of its own.
        const int64_t held = inHand[w].load();
        // (Under wine one killed outright may show status 0.)
        const bool ownStatus = code == kExitOk || code == kExitFailure || code == kExitUsage;
        if (held >= 0 || !ownStatus) {
            rc = kExitFailure;
            const std::string status = ownStatus ? "" : " (exit status " + std::to_string(code) + ")";
            if (held >= 0) tally(Tick{0, 0, 1});
            Say(held >= 0
                    ? jobs[static_cast<size_t>(held)].in + ": not done: its worker process died" + status
                    : "a worker process died" + status);
        }
    }
    ForgetWorkers();
    RememberWorkerJob(nullptr);
    RememberWorkerSlots(nullptr, 0);
    if (job != nullptr) CloseHandle(job);
    // Files no worker was left to take.
    for (size_t i = next->load(); i < jobs.size(); ++i) {
        rc = kExitFailure;
        tally(Tick{0, 0, 1});
        Say(jobs[i].in + ": not done: no worker process was left to take it");
    }
    UnmapViewOfFile(view);
    CloseHandle(shared);
    return rc;
}

}  // namespace zeph::host
