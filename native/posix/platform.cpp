// SPDX-License-Identifier: BSD-2-Clause
// platform.h on Linux.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <nettle/sha2.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "case_fold.h"
#include "cleanup.h"
#include "platform.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEPH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZEPH_SANITIZED 1
#endif
#endif

namespace zeph::host {

// file_io.cpp's too.
FileInfo FromStat(const struct stat& st);
FileInfo FromStat(const struct stat& st)
{
    FileInfo info;
    const mode_t type = st.st_mode & S_IFMT;
    info.kind = type == S_IFREG    ? FileInfo::Kind::Regular
                : type == S_IFDIR  ? FileInfo::Kind::Directory
                : type == S_IFLNK  ? FileInfo::Kind::SymbolicLink
                : type == S_IFIFO  ? FileInfo::Kind::Fifo
                : type == S_IFCHR  ? FileInfo::Kind::CharacterDevice
                : type == S_IFBLK  ? FileInfo::Kind::BlockDevice
                : type == S_IFSOCK ? FileInfo::Kind::Socket
                                   : FileInfo::Kind::Other;
    info.device = st.st_dev;
    info.inode = st.st_ino;
    info.size = st.st_size;
    info.permissions = st.st_mode & 0777;
    info.links = st.st_nlink;
    info.modifiedSeconds = st.st_mtim.tv_sec;
    info.modifiedNanoseconds = st.st_mtim.tv_nsec;
    info.ownedByUser = st.st_uid == geteuid();
    return info;
}

namespace {

}  // namespace

int OpenForReading(const std::string& path, int flags)
{
    int how = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    if ((flags & kOpenNoFollow) != 0) how |= O_NOFOLLOW;
    if ((flags & kOpenNonBlocking) != 0) how |= O_NONBLOCK;
    return open(path.c_str(), how);
}

bool InfoOf(int fd, FileInfo& info)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    info = FromStat(st);
    return true;
}

bool OwnedByAnotherUser(int fd, uint64_t& owner)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid == geteuid() || st.st_uid == 0) return false;
    owner = st.st_uid;
    return true;
}

bool InfoAt(const std::string& path, FileInfo& info, bool followLink)
{
    struct stat st {};
    if ((followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
    info = FromStat(st);
    return true;
}

std::ptrdiff_t ReadSome(int fd, void* out, size_t size)
{
    for (;;) {
        const ssize_t n = read(fd, out, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

std::ptrdiff_t WriteSome(int fd, const void* bytes, size_t size)
{
    for (;;) {
        const ssize_t n = write(fd, bytes, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

std::ptrdiff_t ReadAt(int fd, void* out, size_t size, int64_t offset)
{
    for (;;) {
        const ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool SyncFile(int fd)
{
    return fsync(fd) == 0;
}

bool CloseFile(int fd)
{
    return close(fd) == 0;
}

bool RemoveFile(const std::string& path)
{
    return unlink(path.c_str()) == 0;
}

int CreatePrivateFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The mode is set whatever the umask, which may allow less.
    if (fd >= 0 && fchmod(fd, 0600) != 0) {
        const int error = errno;
        close(fd);
        unlink(path.c_str());
        errno = error;
        return -1;
    }
    return fd;
}

int OpenForAppending(const std::string& path, bool& created)
{
    // Without blocking: a FIFO with no reader would hold up the open for
    // ever (and with one it is no file). Made only where nothing is, so
    // that the caller knows what to take away when it refuses.
    const int how = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    created = false;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
        fd = open(path.c_str(), how);
        if (fd >= 0 || errno != ENOENT) break;
        fd = open(path.c_str(), how | O_CREAT | O_EXCL, 0600);
        created = fd >= 0;
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
            const int error = errno;
            close(fd);
            if (created) unlink(path.c_str());
            created = false;
            errno = error;
            return -1;
        }
    }
    return fd;
}

bool IsTerminal(int fd)
{
    return isatty(fd) != 0;
}

unsigned ProcessorsAvailable()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
}

std::string HostName()
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return "";
    return host;
}

void StartProcess(int&, char**&)
{
    // A full file (EFBIG) is reported as such, so that the output can be
    // cleaned up. A closed pipe ends the program as it ends any filter:
    // output to a pipe is written in place, with nothing to clean up, and the
    // disposition is set here because a parent may have left it ignored.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_DFL);
}

void RemoveEnvironmentVariable(const char* name)
{
    unsetenv(name);
}

void HardenProcess()
{
#if !defined(ZEPH_SANITIZED)
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
#endif
}

bool FolderIgnoresCase(const std::string& folder)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(PathOf(folder.empty() ? "." : folder), ec);
    if (ec) return false;
    for (;;) {
        const int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            struct statfs fs {};
            const bool onFat =
                fstatfs(fd, &fs) == 0 && (fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == 0x2011BAB0);
            // The casefold flag (FS_CASEFOLD_FL), which a folder made in such
            // a folder inherits.
            int flags = 0;
            const bool folded = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & 0x40000000) != 0;
            close(fd);
            return onFat || folded;
        }
        if (!p.has_relative_path()) return false;
        p = p.parent_path();
    }
}

std::string DeviceNameOf(const std::string&)
{
    return "";
}

std::string FoldedForFolder(const std::string& name)
{
    return FoldedCase(name);
}

bool AskOnTerminal(const std::string& prompt, char* line, size_t capacity, size_t& got)
{
    got = 0;
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios before{};
    const bool quiet = tcgetattr(fd, &before) == 0;
    if (quiet) {
        // A signal while echo is off (Ctrl-C at the prompt) puts it back.
        RememberTerminal(fd, before);
        termios off = before;
        off.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        off.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &off);
    }
    for (size_t at = 0; at < prompt.size();) {
        const ssize_t n = write(fd, prompt.data() + at, prompt.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    for (char c; got < capacity;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line[got++] = c;
    }
    if (quiet) {
        tcsetattr(fd, TCSAFLUSH, &before);
        ForgetTerminal();
    }
    close(fd);
    return true;
}

// Signals are the main thread's business (its cleanup on a caught signal):
// a stage's thread starts with them blocked, but for SIGPIPE, which a
// write of its own to a closed pipe raises in it and which must end the
// program as it would on the main thread.
SignalsHeldOff::SignalsHeldOff()
{
    static_assert(sizeof(sigset_t) <= sizeof saved_);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &all, reinterpret_cast<sigset_t*>(saved_));
}

SignalsHeldOff::~SignalsHeldOff()
{
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

struct Sha256::State {
    sha256_ctx ctx;
};

Sha256::Sha256() : state_(new State)
{
    sha256_init(&state_->ctx);
}

Sha256::~Sha256()
{
    delete state_;
}

void Sha256::Update(const uint8_t* bytes, size_t count)
{
    sha256_update(&state_->ctx, count, bytes);
}

void Sha256::Finish(uint8_t sum[kSize])
{
    static_assert(kSize == SHA256_DIGEST_SIZE);
    sha256_digest(&state_->ctx, kSize, sum);
}

}  // namespace zeph::host
