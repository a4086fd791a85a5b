// SPDX-License-Identifier: BSD-2-Clause
#include "file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "cleanup.h"
#include "threads.h"

namespace zeph::host {

FileInfo FromStat(const struct stat& st);  // platform_posix.cpp

namespace {

std::string ErrorText(int error)
{
    return std::strerror(error);
}

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folders of a path below a tree: "" for a file at its top.
std::string DirectoryBelow(const std::string& below)
{
    const size_t slash = below.find_last_of('/');
    return slash == std::string::npos ? "" : below.substr(0, slash);
}

// A short name that fits beside any output name (a name of 255 bytes
// included), saying what it is: kTemporaryPrefix and ten random characters.
std::string TemporaryName()
{
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s = kTemporaryPrefix;
    for (int i = 0; i < 10; ++i) s += kChars[rd() % (sizeof kChars - 1)];
    return s;
}

// The extended attribute that marks a file as one of the program's
// temporary files while it has a temporary name. Others cannot set it on
// this user's files, and no file an input or a user made carries it, so
// the sweep below takes only what a run of the program left. Where the
// file system keeps no user attributes, nothing is marked and a leftover
// stays for the user to remove: a file that cannot be proven the
// program's is never deleted.
constexpr char kTemporaryMark[] = "user.zeph.temporary";

void MarkTemporary(int fd)
{
    fsetxattr(fd, kTemporaryMark, "1", 1, 0);
}

// Before the file takes a name it keeps: an output never carries the mark.
void UnmarkTemporary(int fd)
{
    fremovexattr(fd, kTemporaryMark);
}

bool IsMarkedTemporary(int fd)
{
    char value[2] = {};
    return fgetxattr(fd, kTemporaryMark, value, sizeof value) == 1 && value[0] == '1';
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string KindOf(mode_t mode)
{
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

mode_t CurrentUmask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The descriptor a name stands for: "-", /dev/stdout, /dev/stderr,
// /dev/fd/N and /proc/self/fd/N; -1 for any other name.
int DescriptorNamed(const std::string& target)
{
    if (target == "-" || target == "/dev/stdout") return 1;
    if (target == "/dev/stderr") return 2;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = std::strlen(prefix);
        if (target.compare(0, n, prefix) != 0 || target.size() == n || target.size() > n + 6) continue;
        int fd = 0;
        for (size_t i = n; i < target.size(); ++i) {
            if (target[i] < '0' || target[i] > '9') return -1;
            fd = fd * 10 + (target[i] - '0');
        }
        return fd;
    }
    return -1;
}

// The folder open as `dirFd` is /dev or lies under it (as the kernel
// names it, so no symbolic link or bind-mounted path hides it).
bool UnderDev(int dirFd)
{
    char path[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(dirFd);
    const ssize_t n = readlink(self.c_str(), path, sizeof path - 1);
    if (n <= 0) return false;
    const std::string p(path, static_cast<size_t>(n));
    return p == "/dev" || p.compare(0, 5, "/dev/") == 0;
}

// Removes temporary files that earlier runs of this user left in the
// folder when killed outright (SIGKILL, power loss) between linking one and
// renaming it into place. Only names of the program's exact form that carry
// its mark, owned by this user, regular, with one link and some content,
// and not locked: every live output holds a lock on its temporary file from
// before the name exists (or before its first byte, on the visible-file
// road), so a file that can be locked has no writer any more. Once per
// folder and process.
void SweepStaleTemporaries(int dirFd)
{
    // Threads of one process (the Python module's) may open outputs at once.
    static std::mutex lock;
    static std::set<std::pair<dev_t, ino_t>> swept;
    struct stat dir {};
    if (fstat(dirFd, &dir) != 0) return;
    {
        const std::lock_guard<std::mutex> held(lock);
        if (!swept.insert({dir.st_dev, dir.st_ino}).second) return;
    }
    const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* d = fdopendir(listFd);
    if (d == nullptr) {
        close(listFd);
        return;
    }
    while (const dirent* e = readdir(d)) {
        if (!IsTemporaryName(e->d_name)) continue;
        const int fd = openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {
        }, now{};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
            st.st_size > 0 && IsMarkedTemporary(fd) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirFd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, now))
            unlinkat(dirFd, e->d_name, 0);
        close(fd);
    }
    closedir(d);
}

// Refuses a folder path that passes through a symbolic link another user
// planted in a sticky, world-writable folder (such as /tmp): the kernel's
// protected_symlinks rule, applied whatever fs.protected_symlinks says. A
// link owned by this user or by the folder's owner is followed.
void RefusePlantedLinks(const std::string& dir, const std::string& name)
{
    std::string prefix = dir[0] == '/' ? "/" : "";
    size_t at = 0;
    while (at < dir.size()) {
        const size_t slash = dir.find('/', at);
        const std::string part = dir.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? dir.size() : slash + 1;
        if (part.empty() || part == ".") continue;
        const std::string parent = prefix.empty() ? "." : prefix;
        const std::string path = prefix + part;
        struct stat link {
        }, folder{};
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && stat(parent.c_str(), &folder) == 0 &&
            (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0 && link.st_uid != geteuid() &&
            link.st_uid != folder.st_uid)
            throw Failure(
                name, path + " is a symbolic link that another user made in a shared folder; not followed");
        prefix = path + "/";
    }
}

// ZEPH_NO_TMPFILE=1 takes the visible-temporary-file road even where
// unnamed files work, so that tests can reach it (test builds only).
bool UnnamedFilesWanted()
{
#if defined(ZEPH_TEST_SEAMS)
    const char* e = std::getenv("ZEPH_NO_TMPFILE");
    return e == nullptr || std::strcmp(e, "1") != 0;
#else
    return true;
#endif
}

const char kTerminal[] = "binary data is not written to a terminal (redirect it, or give -o FILE)";

// What makes writing into the open file `fd` in place wrong.
void CheckInPlace(const std::string& name, int fd, const FileInfo& st, const FileInfo* input)
{
    if (isatty(fd)) throw Failure(name, kTerminal);
    if (input != nullptr && st.IsRegular() && st.SameFile(*input)) throw Failure(name, "is the input file");
}

}  // namespace

void RefuseTerminalInput(const std::string& path)
{
    if (path == "-" && isatty(0))
        throw Failure("stdin",
                      "is a terminal; zeph reads binary data (give a file, or redirect standard input)");
}

void RefusePlantedFolderLinks(const std::string& path)
{
    RefusePlantedLinks(DirectoryOf(path), path);
}

Tree::Tree(const std::string& path, bool followLink) : name_(path)
{
    RefusePlantedLinks(path, path);
    // Every folder named with -r stays open for the run: a long list of
    // them may need more descriptors than the soft limit gives, so the
    // limit is raised as far as allowed, once.
    static const bool raised = [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t{1} << 20);  // the kernel's usual cap
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }();
    static_cast<void>(raised);
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd_ < 0)
        throw Failure(path, errno == ELOOP ? "is now a symbolic link; not followed"
                                           : "cannot open the folder: " + ErrorText(errno));
}

Tree::~Tree()
{
    close(fd_);
}

int Tree::OpenFolder(const std::string& below, const std::string& file, bool make) const
{
    int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw Failure(file, ErrorText(errno));
    std::string walked = name_;
    for (size_t at = 0; at < below.size();) {
        const size_t slash = std::min(below.find('/', at), below.size());
        const std::string part = below.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        walked += (walked.empty() || walked.back() == '/' ? "" : "/") + part;
        if (part == "..") {
            close(fd);
            throw Failure(file, walked + " leads out of the tree " + name_ + "; not followed");
        }
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(fd, part.c_str(), kFlags);
        if (next < 0 && errno == ENOENT && make) {
            if (mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
                const int error = errno;
                close(fd);
                throw Failure(walked, "cannot make the folder: " + ErrorText(error));
            }
            next = openat(fd, part.c_str(), kFlags);
        }
        if (next < 0) {
            // ELOOP for a link, or ENOTDIR where O_DIRECTORY is looked at
            // first: the name itself tells.
            const int error = errno;
            struct stat st {};
            const bool link = (error == ELOOP || error == ENOTDIR) &&
                              fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            close(fd);
            if (link)
                throw Failure(file, "a folder of the tree (" + walked +
                                        ") was replaced by a symbolic link; not followed");
            if (error == ENOTDIR)
                throw Failure(file,
                              "a folder of the tree (" + walked + ") was replaced by a file; not followed");
            throw Failure(file, walked + ": " + ErrorText(error));
        }
        close(fd);
        fd = next;
    }
    return fd;
}

void Tree::MakeFolders(const std::string& below, const std::string& file) const
{
    close(OpenFolder(below, file, true));
}

bool InfoIn(const InTree& at, const std::string& name, FileInfo& info, bool followLink)
{
    if (at.tree == nullptr) return InfoAt(name, info, followLink);
    const int dir = at.tree->OpenFolder(DirectoryBelow(at.below), name);
    struct stat st {};
    const bool found = fstatat(dir, BaseOf(at.below).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int error = errno;
    close(dir);
    errno = error;
    if (found) info = FromStat(st);
    return found;
}

int OpenForReadingIn(const InTree& at, const std::string& name, int flags)
{
    if (at.tree == nullptr) return OpenForReading(name, flags);
    const int dir = at.tree->OpenFolder(DirectoryBelow(at.below), name);
    const int fd = openat(
        dir, BaseOf(at.below).c_str(),
        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | ((flags & kOpenNonBlocking) != 0 ? O_NONBLOCK : 0));
    const int error = errno;
    close(dir);
    errno = error;
    return fd;
}

Input::Input(const std::string& path, int flags, const InTree& at) : name_(path == "-" ? "stdin" : path)
{
    if (path == "-") {
        fd_ = 0;
    } else if (at.tree != nullptr) {
        const int dir = at.tree->OpenFolder(DirectoryBelow(at.below), name_);
        // Not held up by a FIFO put in the file's place: it is refused below.
        fd_ =
            openat(dir, BaseOf(at.below).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
        const int error = errno;
        close(dir);
        if (fd_ < 0)
            throw Failure(
                name_, error == ELOOP ? "was replaced by a symbolic link; not followed" : ErrorText(error));
        owned_ = true;
        if (!InfoOf(fd_, info_)) throw Failure(name_, ErrorText(errno));
        if (!info_.IsRegular()) throw Failure(name_, "is no longer a regular file; not read");
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        return;
    } else {
        const int extra = ((flags & kOpenNoFollow) != 0 ? O_NOFOLLOW : 0) |
                          ((flags & kOpenNonBlocking) != 0 ? O_NONBLOCK : 0);
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | extra);
        if (fd_ < 0)
            throw Failure(name_, errno == ELOOP && (flags & kOpenNoFollow) != 0
                                     ? "is a symbolic link; not followed"
                                     : ErrorText(errno));
        owned_ = true;
    }
    if (!InfoOf(fd_, info_)) throw Failure(name_, ErrorText(errno));
    if (info_.IsDirectory()) throw Failure(name_, "is a directory");
    if ((flags & kOpenNonBlocking) != 0 && owned_) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

Input::~Input()
{
    if (owned_) close(fd_);
}

void Input::Rewind(int64_t offset)
{
    if (lseek(fd_, offset, SEEK_SET) != offset) throw Failure(name_, ErrorText(errno));
}

size_t Input::Read(uint8_t* out, size_t size)
{
    for (;;) {
        const ssize_t n = read(fd_, out, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throw Failure(name_, ErrorText(errno));
    }
}

Output::Output(const std::string& target, bool force, const FileInfo* input, bool named, const InTree& at)
    : target_(target), name_(target == "-" ? "stdout" : target)
{
    if (const int descriptor = at.tree != nullptr ? -1 : DescriptorNamed(target); descriptor >= 0) {
        FileInfo opened;
        if (!InfoOf(descriptor, opened)) throw Failure(name_, ErrorText(errno));
        CheckInPlace(name_, descriptor, opened, input);
        fd_ = descriptor;
        ownsFd_ = false;
        inPlace_ = true;
        return;
    }
    base_ = BaseOf(at.tree != nullptr ? at.below : target);
    if (base_.empty() || base_ == "." || base_ == "..") throw Failure(name_, "is a directory");
    if (IsTemporaryName(base_)) throw Failure(name_, kTemporaryForm);
    const std::string dir = DirectoryOf(target);
    if (at.tree != nullptr) {
        dirFd_ = at.tree->OpenFolder(DirectoryBelow(at.below), name_);
    } else {
        RefusePlantedLinks(dir, name_);
        dirFd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd_ < 0) throw Failure(name_, "cannot create a file in " + dir + ": " + ErrorText(errno));
    }
    const bool underDev = UnderDev(dirFd_);

    const mode_t mask = CurrentUmask();
    mode_ = (input != nullptr && input->IsRegular() ? input->permissions : 0666) & ~mask;
    struct stat st {};
    if (fstatat(dirFd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) throw Failure(name_, "is a directory");
        if (input != nullptr && FromStat(st).SameFile(*input)) throw Failure(name_, "is the input file");
        if (S_ISLNK(st.st_mode)) {
            if (!force)
                throw Failure(name_, "already exists as a symbolic link (--force replaces the link itself)");
        } else if (S_ISREG(st.st_mode)) {
            if (!force) throw Failure(name_, "already exists (use --force to replace it)");
            mode_ &= st.st_mode & 0777;
        } else {
            if (!named)
                throw Failure(name_, "is " + KindOf(st.st_mode) +
                                         "; zeph writes into one only when it is named with -o");
            OpenInPlace(FromStat(st), input);
            return;
        }
        if (underDev) throw Failure(name_, "is under /dev; zeph replaces nothing there");
        replace_ = true;
    } else if (errno != ENOENT) {
        throw Failure(name_, ErrorText(errno));
    } else if (underDev) {
        throw Failure(name_, "is under /dev; zeph creates no files there");
    }

    SweepStaleTemporaries(dirFd_);
    // Marked while still 0600: setting the mark needs write permission.
    if (UnnamedFilesWanted()) {
        fd_ = openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            unnamed_ = true;
            flock(fd_, LOCK_EX);
            MarkTemporary(fd_);
            fchmod(fd_, mode_);
            return;
        }
        // Filesystems without unnamed temporary files: a visible one,
        // removed on failure.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw Failure(name_, "cannot create a file in " + dir + ": " + ErrorText(errno));
    }
    for (int attempt = 0;; ++attempt) {
        tempName_ = TemporaryName();
        fd_ = openat(dirFd_, tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) break;
        if (errno != EEXIST || attempt > 100) {
            const int error = errno;
            tempName_.clear();
            throw Failure(name_, "cannot create a file in " + dir + ": " + ErrorText(error));
        }
    }
    flock(fd_, LOCK_EX);
    RememberTemporary(dirFd_, tempName_.c_str());
    MarkTemporary(fd_);
    fchmod(fd_, mode_);
}

// The FIFO or device `examined`, opened by its name without following a
// symbolic link and checked to be the same file. Opening a FIFO waits for
// its reader, as any writer's does.
void Output::OpenInPlace(const FileInfo& examined, const FileInfo* input)
{
    TestStop("output-examined");
    fd_ = openat(dirFd_, base_.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0)
        throw Failure(name_,
                      errno == ELOOP ? "was replaced by a symbolic link; not followed" : ErrorText(errno));
    FileInfo st;
    if (!InfoOf(fd_, st)) throw Failure(name_, ErrorText(errno));
    if (!st.SameFile(examined) || st.kind != examined.kind)
        throw Failure(name_, "was replaced while being opened; not written");
    CheckInPlace(name_, fd_, st, input);
    inPlace_ = true;
}

// A disk with a write cache of its own (a virtual machine's, most SSDs)
// can take longer to flush a file than it took to accept it (here three
// times), and the fsync before the file is put in place would wait for all
// of that at the end: here the written part is flushed as it grows, on a
// thread that only waits for the disk, so that the fsync is left with the
// last part. The first error is kept: the fsync after it need not report
// it again.
class Output::Flusher {
public:
    explicit Flusher(int fd) : fd_(fd)
    {
        StartThread([this] { thread_ = std::thread([this] { Run(); }); });
    }
    ~Flusher() { Stop(); }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // Asks for a flush of what was written by now; one under way meanwhile
    // leaves the request for the next.
    void Request()
    {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            requested_ = true;
        }
        wake_.notify_one();
    }
    // Waits for the flush under way, if any; the first error, or 0.
    int Stop()
    {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        return error_;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            wake_.wait(hold, [this] { return requested_ || stop_; });
            if (stop_) return;
            requested_ = false;
            hold.unlock();
            const int error = fdatasync(fd_) == 0 ? 0 : errno;
            hold.lock();
            if (error_ == 0) error_ = error;
        }
    }

    const int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false, stop_ = false;
    int error_ = 0;
    std::thread thread_;
};

void Output::StopFlusher()
{
    if (!flusher_) return;
    const int error = flusher_->Stop();
    flusher_.reset();
    if (flushError_ == 0) flushError_ = error;
}

Output::~Output()
{
    if (!committed_) Abandon();
    if (dirFd_ >= 0) close(dirFd_);
}

void Output::Abandon()
{
    StopFlusher();
    if (fd_ >= 0 && ownsFd_) close(fd_);
    fd_ = -1;
    if (!tempName_.empty()) unlinkat(dirFd_, tempName_.c_str(), 0);
    tempName_.clear();
    ForgetTemporary();
}

void Output::KeepModificationTime(const FileInfo& input)
{
    if (inPlace_) return;
    timespec modified{};
    modified.tv_sec = static_cast<time_t>(input.modifiedSeconds);
    modified.tv_nsec = static_cast<long>(input.modifiedNanoseconds);
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    if (futimens(fd_, times) != 0) throw Failure(name_, ErrorText(errno));
}

void Output::Write(const uint8_t* bytes, size_t count)
{
    written_ += static_cast<int64_t>(count);
    while (count > 0) {
        const ssize_t n = write(fd_, bytes, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure(name_, ErrorText(errno));
        }
        if (n == 0) throw Failure(name_, "write made no progress");
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    // The disk starts on each few MiB as they are written, and is asked to
    // flush them (Flusher), so that the fsync before the file is put in
    // place has little left to wait for.
    constexpr int64_t kWriteBehind = int64_t{4} << 20;
    if (!inPlace_ && written_ - writeStarted_ >= kWriteBehind) {
        sync_file_range(fd_, writeStarted_, written_ - writeStarted_, SYNC_FILE_RANGE_WRITE);
        writeStarted_ = written_;
        if (!flusher_ && flushing_) {
            try {
                flusher_ = std::make_unique<Flusher>(fd_);
            } catch (const std::system_error&) {
                flushing_ = false;  // no thread to be had: the fsync at Commit does it all
            }
        }
        if (flusher_) flusher_->Request();
    }
}

void Output::Restart()
{
    if (inPlace_) throw std::logic_error("an output written in place cannot start again");
    StopFlusher();
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) throw Failure(name_, ErrorText(errno));
    written_ = writeStarted_ = 0;
}

void Output::KeepOwnerAndMode(const Input& original)
{
    if (inPlace_) return;
    struct stat st {};
    if (fstat(original.fd(), &st) != 0) throw Failure(name_, ErrorText(errno));
    // As cp -p: the owner where the caller may give it (root), else the
    // group where the caller belongs to it; bits for a group that could not
    // be kept are dropped rather than handed to the caller's group.
    mode_t mode = st.st_mode & 0777;
    if (fchown(fd_, st.st_uid, st.st_gid) != 0 && fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0)
        mode &= ~static_cast<mode_t>(070);
    mode_ = mode;
    if (fchmod(fd_, mode_) != 0) throw Failure(name_, ErrorText(errno));
}

// Gives the finished temporary file, unnamed or visible, a temporary name
// in the folder (marked, remembered for a caught signal's cleanup).
std::string Output::NameTemporarily()
{
    if (!unnamed_) return tempName_;
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0;; ++attempt) {
        std::string temp = TemporaryName();
        RememberTemporary(dirFd_, temp.c_str());
        if (linkat(AT_FDCWD, self.c_str(), dirFd_, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return temp;
        ForgetTemporary();
        if (errno != EEXIST || attempt > 100) throw Failure(name_, ErrorText(errno));
    }
}

// Swaps the file written in for the file under the name, which must still
// be `original`: renameat2's exchange, then a look at what came out. A file
// that another process put under the name since it was examined is swapped
// back and stays; only the file that was read is ever replaced.
void Output::ExchangeFor(const FileInfo& original)
{
    const std::string temp = NameTemporarily();
    const char* const replaced = "was replaced while it was rewritten; left as it is";
    auto removeOurs = [&] {
        struct stat ours {
        }, there{};
        if (fstat(fd_, &ours) == 0 && fstatat(dirFd_, temp.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(ours, there))
            unlinkat(dirFd_, temp.c_str(), 0);
        tempName_.clear();
        ForgetTemporary();
    };
    TestStop("replace-linked");
    // From the exchange on, the temporary name may hold a file that is not
    // the program's: a caught signal must not remove it.
    ForgetTemporary();
#if defined(RENAME_EXCHANGE)
    if (renameat2(dirFd_, temp.c_str(), dirFd_, base_.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat out {};
        if (fstatat(dirFd_, temp.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 ||
            !FromStat(out).SameFile(original)) {
            if (renameat2(dirFd_, temp.c_str(), dirFd_, base_.c_str(), RENAME_EXCHANGE) == 0) removeOurs();
            throw Failure(name_, replaced);
        }
        unlinkat(dirFd_, temp.c_str(), 0);  // the file that was read, now under the temporary name
        tempName_.clear();
        return;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        const int error = errno;
        removeOurs();
        throw Failure(name_, ErrorText(error));
    }
#endif
    // A system or file system without the exchange: the name is checked,
    // then renamed over, which leaves a moment between the two.
    struct stat st {};
    if (fstatat(dirFd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !FromStat(st).SameFile(original)) {
        removeOurs();
        throw Failure(name_, replaced);
    }
    if (renameat(dirFd_, temp.c_str(), dirFd_, base_.c_str()) != 0) {
        const int error = errno;
        removeOurs();
        throw Failure(name_, ErrorText(error));
    }
    tempName_.clear();
}

void Output::Commit(const FileInfo* original)
{
    if (inPlace_) {
        committed_ = true;
        if (ownsFd_ && close(fd_) != 0) {
            fd_ = -1;
            throw Failure(name_, ErrorText(errno));
        }
        fd_ = -1;
        return;
    }
    StopFlusher();
    if (flushError_ != 0) throw Failure(name_, ErrorText(flushError_));
    if (fsync(fd_) != 0) throw Failure(name_, ErrorText(errno));

    const char* const already = "already exists (use --force to replace it)";
    if (original != nullptr && replace_) {
        ExchangeFor(*original);
        UnmarkTemporary(fd_);
    } else if (unnamed_) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (!replace_) {
            UnmarkTemporary(fd_);
            // linkat never replaces: a file that appeared meanwhile stays.
            if (linkat(AT_FDCWD, self.c_str(), dirFd_, base_.c_str(), AT_SYMLINK_FOLLOW) != 0)
                throw Failure(name_, errno == EEXIST ? already : ErrorText(errno));
        } else {
            // linkat cannot replace a name: the file gets a temporary name
            // first and is renamed over the old one. A caught signal in
            // between removes that name; SIGKILL leaves it to a later run's
            // sweep.
            const std::string temp = NameTemporarily();
            TestStop("replace-linked");
            if (renameat(dirFd_, temp.c_str(), dirFd_, base_.c_str()) != 0) {
                const int error = errno;
                unlinkat(dirFd_, temp.c_str(), 0);
                ForgetTemporary();
                throw Failure(name_, ErrorText(error));
            }
            ForgetTemporary();
            UnmarkTemporary(fd_);
        }
    } else if (!replace_) {
        UnmarkTemporary(fd_);
        if (linkat(dirFd_, tempName_.c_str(), dirFd_, base_.c_str(), 0) != 0)
            throw Failure(name_, errno == EEXIST ? already : ErrorText(errno));
        unlinkat(dirFd_, tempName_.c_str(), 0);
        tempName_.clear();
        ForgetTemporary();
    } else {
        TestStop("replace-linked");
        if (renameat(dirFd_, tempName_.c_str(), dirFd_, base_.c_str()) != 0)
            throw Failure(name_, ErrorText(errno));
        tempName_.clear();
        ForgetTemporary();
        UnmarkTemporary(fd_);
    }
    committed_ = true;
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) throw Failure(name_, ErrorText(errno));
    fsync(dirFd_);  // best effort: the file itself is already on disk
}

}  // namespace zeph::host
