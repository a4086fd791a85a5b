// SPDX-License-Identifier: BSD-2-Clause
// What the program needs of its operating system, in one place, so that
// the commands are the same on every system. This header holds the small
// primitives; three larger pieces have the same split behind their own
// headers: the outputs that appear complete or not at all (file_io.h), the
// cleanup a caught signal or a closed console does (cleanup.h) and the
// worker processes of a batch (workers.h). Each has a Linux implementation
// (platform_posix.cpp, file_io.cpp, cleanup.cpp, workers_posix.cpp) and a
// Windows one (the *_windows.cpp files); CMake picks one set.
//
// Names are UTF-8 everywhere inside the program; the Windows side turns
// them into UTF-16 at each call into the system. Descriptors are C runtime
// file descriptors on both (on Windows wrapping a handle opened with
// CreateFileW), -1 when none; failures leave errno set, so that
// std::strerror(errno) says what went wrong in the same words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zeph::host {

// What the program asks of a file.
struct FileInfo {
    enum class Kind : uint8_t {
        Regular,
        Directory,
        SymbolicLink,
        Fifo,
        CharacterDevice,
        BlockDevice,
        Socket,
        Other,
    };
    Kind kind = Kind::Other;
    // The file's identity: device and inode (Windows: the volume's serial
    // number and the file index).
    uint64_t device = 0, inode = 0;
    int64_t size = 0;
    // Read, write and execute bits of owner, group and others (Windows,
    // which has access lists instead: 0600, or 0400 for a read-only file).
    uint32_t permissions = 0;
    int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
    // Names the file has (hard links).
    uint64_t links = 1;
    // Owned by the user the program runs as (its effective user). Windows,
    // where an access list rather than one owner decides, says yes.
    bool ownedByUser = true;

    bool IsRegular() const { return kind == Kind::Regular; }
    bool IsDirectory() const { return kind == Kind::Directory; }
    // A device the system would not name (wine, for a standard handle that
    // is a file): the inode alone then decides, which errs on the side of
    // "the same file".
    static constexpr uint64_t kDeviceUnknown = ~uint64_t{0} - 1;
    bool SameFile(const FileInfo& other) const
    {
        return inode == other.inode &&
               (device == other.device || device == kDeviceUnknown || other.device == kDeviceUnknown);
    }
};

// Ways to open a file for reading.
enum OpenFlags : int {
    kOpenNoFollow = 1,     // refuse a symbolic link under the name
    kOpenNonBlocking = 2,  // a FIFO without a writer does not hold up the open
};

// Opens `path` for reading; -1 on failure.
int OpenForReading(const std::string& path, int flags = 0);
// What the open file `fd` is; false on failure.
bool InfoOf(int fd, FileInfo& info);
// Whether the open file `fd` belongs to a user other than the one running
// the program and other than root; `owner` is then its owner's id. Windows:
// never (access lists, not an owner's id, say who may have made a file).
bool OwnedByAnotherUser(int fd, uint64_t& owner);
// What the name `path` stands for, following a final symbolic link or not.
bool InfoAt(const std::string& path, FileInfo& info, bool followLink = true);
// Up to `size` bytes (0 at the end, -1 on failure), retried when a signal
// interrupts.
std::ptrdiff_t ReadSome(int fd, void* out, size_t size);
// As ReadSome, from `offset` of a file on a disk (where its position is
// afterwards is not to be relied on).
std::ptrdiff_t ReadAt(int fd, void* out, size_t size, int64_t offset);
// Writes some of `bytes` (the count written, -1 on failure), retried when a
// signal interrupts.
std::ptrdiff_t WriteSome(int fd, const void* bytes, size_t size);
// Flushes the file to disk.
bool SyncFile(int fd);
// Closes; false when the close reports a failure (data not written).
bool CloseFile(int fd);
bool RemoveFile(const std::string& path);
// Creates `path`, which must not exist yet (a symbolic link under it is not
// followed), for writing, readable by its owner only.
int CreatePrivateFile(const std::string& path);
// Opens `path` for appending, creating it readable by its owner only; a
// symbolic link under it is not followed. Each write lands whole at the end.
// Never waits: a FIFO or a device under the name is opened without
// blocking (or not at all), and is left so for the caller to refuse.
// `created` says whether this call made the file.
int OpenForAppending(const std::string& path, bool& created);
// Whether `fd` is a terminal (on Windows: a console).
bool IsTerminal(int fd);

// Whether names in `folder` that differ only in case are one name (where
// it does not exist yet, the nearest folder above it decides): every folder
// on Windows; on Linux one on vfat or exfat, or one with the casefold flag
// (ext4, f2fs). `FoldedForFolder` gives a name as such a folder compares
// it: the system's own upper case on Windows, FoldedCase (case_fold.h) on
// Linux.
bool FolderIgnoresCase(const std::string& folder);

// The device the last part of `path` names on Windows, in every folder and
// with any ending (NUL, CON, PRN, AUX, COM1-9, LPT1-9; "NUL" for nul.mp3);
// "" for any other name, and on Linux for every name.
std::string DeviceNameOf(const std::string& path);
std::string FoldedForFolder(const std::string& name);

// The processors this process may run on (0 if unknown).
unsigned ProcessorsAvailable();

// The machine's name, for reports; empty if unknown.
std::string HostName();

// Names of the file system as the program holds them (UTF-8) and as
// std::filesystem does, both ways.
inline std::filesystem::path PathOf(const std::string& name)
{
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}
inline std::string NameOf(const std::filesystem::path& path)
{
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

// The first thing main does: the program's arguments as UTF-8 (Windows
// reads the wide command line; `argv` then points at copies the platform
// keeps), the standard streams made binary, the dispositions of signals and
// console events the program relies on.
void StartProcess(int& argc, char**& argv);

// Takes `name` out of the environment, so that no process started later
// inherits it.
void RemoveEnvironmentVariable(const char* name);

// No core dumps and no attaching by other processes of the same user, as
// far as the system allows (release builds; sanitizer builds keep them,
// which their leak checker needs).
void HardenProcess();

// Asks on the terminal the program runs on, whatever its standard streams
// are (/dev/tty; Windows: the console, CONIN$ and CONOUT$), as ssh and gpg
// do: writes `prompt` there and reads a line with echo off, into `line` (up
// to `capacity` bytes, without its line end; `got` the count). False when
// the process has no terminal. A caught signal while echo is off puts it
// back.
bool AskOnTerminal(const std::string& prompt, char* line, size_t capacity, size_t& got);

// While one lives, signals are kept from the calling thread, but for those
// a thread's own failing write raises (SIGPIPE): a stage's thread is
// started under one, so that signals reach the main thread's cleanup.
class SignalsHeldOff {
public:
    SignalsHeldOff();
    ~SignalsHeldOff();
    SignalsHeldOff(const SignalsHeldOff&) = delete;
    SignalsHeldOff& operator=(const SignalsHeldOff&) = delete;

private:
    alignas(8) unsigned char saved_[128];
};

// SHA-256 of the bytes given, for reports: the system's or nettle's, never
// the library's.
class Sha256 {
public:
    static constexpr size_t kSize = 32;
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const uint8_t* bytes, size_t count);
    void Finish(uint8_t sum[kSize]);

private:
    struct State;
    State* state_;
};

}  // namespace zeph::host
