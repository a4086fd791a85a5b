// SPDX-License-Identifier: BSD-2-Clause
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

namespace zeph::host {
namespace {

std::string ErrorText(int error)
{
    return std::strerror(error);
}

// The part before the last slash: "a/b.zeph" gives "a" and "b.zeph" gives ".". "/b.zeph" needs its
// own case, since a cut at position 0 would give an empty name instead of "/".
std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string RandomSuffix()
{
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    // The size of the array counts its closing NUL, so one is taken off to draw from the 36
    // characters alone.
    for (int i = 0; i < 6; ++i) s += kChars[rd() % (sizeof kChars - 1)];
    return s;
}

// Commit calls this after the link or rename: the fsync of a file covers its contents, not the
// directory entry that names it.
void SyncDirectory(const std::string& dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);  // best effort: the file itself is already on disk
    close(fd);
}

// Inode numbers are unique only within one device, so both must match. This also catches a hard
// link, which no comparison of names would.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The visible temporary file being written, if any (a process writes one
// output at a time), so that an interrupt or termination removes it too.
char g_tempPath[4096];
volatile sig_atomic_t g_tempSet = 0;

// Only calls that are allowed in a signal handler are made here. With the default action restored,
// the raised signal ends the process, so its parent sees a death by that signal and not an
// ordinary exit.
extern "C" void RemoveTempAndDie(int sig)
{
    if (g_tempSet) unlink(g_tempPath);
    signal(sig, SIG_DFL);
    raise(sig);
}

void RememberTemp(const std::string& path)
{
    static const bool installed = [] {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, RemoveTempAndDie);
        return true;
    }();
    (void)installed;
    // The flag is down while the path changes and goes up only once the whole name is there,
    // because the handler unlinks whatever the buffer holds.
    g_tempSet = 0;
    // The longest path that fits with its NUL has 4095 bytes; a longer one stays unknown to the
    // handler.
    if (path.size() >= sizeof g_tempPath) return;
    std::memcpy(g_tempPath, path.c_str(), path.size() + 1);
    g_tempSet = 1;
}

void ForgetTemp()
{
    g_tempSet = 0;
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

}  // namespace

Input::Input(const std::string& path) : name_(path == "-" ? "stdin" : path)
{
    if (path == "-") {
        // Descriptor 0 is borrowed: owned_ stays false, so the destructor leaves standard input
        // open.
        fd_ = 0;
    } else {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) throw Failure(name_, ErrorText(errno));
        owned_ = true;
    }
    if (fstat(fd_, &info_) != 0) throw Failure(name_, ErrorText(errno));
    if (S_ISDIR(info_.st_mode)) throw Failure(name_, "is a directory");
}

Input::~Input()
{
    if (owned_) close(fd_);
}

// May return fewer bytes than asked for before the end, as a pipe does; only 0 means the end. A
// read interrupted by a signal is tried again.
size_t Input::Read(uint8_t* out, size_t size)
{
    for (;;) {
        const ssize_t n = read(fd_, out, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throw Failure(name_, ErrorText(errno));
    }
}

Output::Output(const std::string& target, bool force, const struct stat* input)
    : target_(target), name_(target == "-" ? "stdout" : target)
{
    struct stat st {};
    if (target == "-") {
        fd_ = 1;
        inPlace_ = true;
        // Standard output redirected onto the input would overwrite it while it is being read.
        // Only regular files count, since one terminal may rightly be both.
        if (fstat(fd_, &st) == 0 && input != nullptr && S_ISREG(st.st_mode) && SameFile(st, *input))
            throw Failure(name_, "is the input file");
        return;
    }
    if (stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw Failure(name_, "is a directory");
        // Tested before `force` is looked at, so that --force cannot replace the input either.
        if (input != nullptr && SameFile(st, *input)) throw Failure(name_, "is the input file");
        if (!S_ISREG(st.st_mode)) {
            fd_ = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd_ < 0) throw Failure(name_, ErrorText(errno));
            inPlace_ = true;
            return;
        }
        if (!force) throw Failure(name_, "already exists (use --force to replace it)");
        replace_ = true;
    } else if (errno != ENOENT) {
        throw Failure(name_, ErrorText(errno));
    }

    const std::string dir = DirectoryOf(target);
    if (UnnamedFilesWanted()) {
        // Made in the target's own folder, because a link or rename cannot cross file systems. The
        // kernel takes the umask off 0666 here.
        fd_ = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            unnamed_ = true;
            return;
        }
        // Filesystems without unnamed temporary files: a visible one,
        // removed on failure.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw Failure(name_, "cannot create a file in " + dir + ": " + ErrorText(errno));
    }
    std::string tmpl = target + ".partial-XXXXXX";
    // Writes the name it chose over the X's in tmpl, which is why tempPath_ is copied only
    // afterwards.
    fd_ = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) throw Failure(name_, "cannot create a file in " + dir + ": " + ErrorText(errno));
    tempPath_ = tmpl;
    RememberTemp(tempPath_);
    // The umask can only be read by setting it, so it is put back at once. mkostemp makes the file
    // 0600; with a umask of 022 it becomes 0644, as a plain open would give.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
}

Output::~Output()
{
    // Reached without a finished Commit when something threw: a visible temporary file is
    // unlinked, and an unnamed one vanishes when its descriptor closes.
    if (!committed_) Abandon();
}

void Output::Abandon()
{
    if (fd_ >= 0 && !(inPlace_ && target_ == "-")) close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) unlink(tempPath_.c_str());
    tempPath_.clear();
    ForgetTemp();
}

void Output::KeepModificationTime(const struct stat& input)
{
    if (inPlace_) return;
    // The access time is left alone. This must come before Commit, which gives up the descriptor.
    const timespec times[2] = {{0, UTIME_OMIT}, input.st_mtim};
    if (futimens(fd_, times) != 0) throw Failure(name_, ErrorText(errno));
}

void Output::Write(const uint8_t* bytes, size_t count)
{
    // A write may take only part: if 60 of 100 bytes go out, the next turn offers the remaining
    // 40.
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
}

void Output::Commit()
{
    if (inPlace_) {
        // Set before the close, so that after a failed close the destructor does not close the
        // descriptor again.
        committed_ = true;
        if (target_ != "-" && close(fd_) != 0) {
            fd_ = -1;
            throw Failure(name_, ErrorText(errno));
        }
        fd_ = -1;
        return;
    }
    // The contents reach the disk before the name does, so a crash cannot leave the target's name
    // on a file with missing data.
    if (fsync(fd_) != 0) throw Failure(name_, ErrorText(errno));

    const std::string dir = DirectoryOf(target_);
    if (unnamed_) {
        // An unnamed file is reached through this link, which AT_SYMLINK_FOLLOW resolves to the
        // open file itself.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (!replace_) {
            // linkat never replaces: a file that appeared meanwhile stays.
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0)
                throw Failure(
                    name_, errno == EEXIST ? "already exists (use --force to replace it)" : ErrorText(errno));
        } else {
            // As linkat cannot replace, the file first gets a temporary name and is then renamed
            // over the target in one step. A name already taken is drawn again; the 102nd
            // collision in a row is an error.
            std::string temp;
            for (int attempt = 0;; ++attempt) {
                temp = target_ + ".partial-" + RandomSuffix();
                if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
                if (errno != EEXIST || attempt > 100) throw Failure(name_, ErrorText(errno));
            }
            if (rename(temp.c_str(), target_.c_str()) != 0) {
                // Saved because unlink may change errno.
                const int error = errno;
                unlink(temp.c_str());
                throw Failure(name_, ErrorText(error));
            }
        }
    } else if (!replace_) {
        // link fails where the target exists, while rename would silently replace it. Afterwards
        // the file has two names, and the temporary one is dropped.
        if (link(tempPath_.c_str(), target_.c_str()) != 0)
            throw Failure(name_,
                          errno == EEXIST ? "already exists (use --force to replace it)" : ErrorText(errno));
        unlink(tempPath_.c_str());
        tempPath_.clear();
        ForgetTemp();
    } else {
        if (rename(tempPath_.c_str(), target_.c_str()) != 0) throw Failure(name_, ErrorText(errno));
        tempPath_.clear();
        ForgetTemp();
    }
    // The output now stands under its final name, so a failing close is reported but removes
    // nothing.
    committed_ = true;
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) throw Failure(name_, ErrorText(errno));
    SyncDirectory(dir);
}

}  // namespace zeph::host
