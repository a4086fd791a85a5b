// SPDX-License-Identifier: BSD-2-Clause
// file_io.h on Windows. An output is written to a temporary file in the
// target's folder, flushed, and moved over the name (MoveFileExW, write
// through); the temporary is removed on every failure and on a console
// event (cleanup_windows.cpp), and one a killed process left is removed by
// a later run that finds it in the folder with no writer.
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "cleanup.h"
#include "file_io.h"
#include "header/header.h"
#include "windows_util.h"

namespace zeph::host {
namespace {

constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;

std::string ErrorText(int error)
{
    if (error == ELOOP) return "Too many levels of symbolic links";
    return std::strerror(error);
}

HANDLE HandleOf(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// kTemporaryPrefix and ten random characters, from the system's source.
std::string TemporaryName()
{
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t bytes[10] = {};
    if (!SystemRandom(bytes, sizeof bytes)) {
        // Still unique enough to try: CREATE_NEW refuses a name in use.
        const uint64_t t = GetTickCount64() ^ (uint64_t{GetCurrentProcessId()} << 20);
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(t >> (i * 6));
    }
    std::string s = kTemporaryPrefix;
    for (const uint8_t b : bytes) s += kChars[b % (sizeof kChars - 1)];
    return s;
}

std::string Joined(const std::string& dir, const std::string& name)
{
    if (dir == ".") return name;
    const char last = dir.back();
    return last == '/' || last == '\\' || last == ':' ? dir + name : dir + "\\" + name;
}

// Removes temporary files that runs killed outright (a terminated worker,
// power loss) left in the folder. Only names of the program's exact form
// (no name zeph gives a file it keeps has that form) that carry its mark,
// the temporary attribute a temporary file has until it is in place, where
// the file system keeps that attribute (`marks`: the new temporary's own
// attribute stuck; wine on a Linux file system drops it, and there the
// exact form alone decides); regular, with some content, and open nowhere
// else: every live output holds its temporary file open without sharing it
// for reading or writing, so a file that can be opened alone has no writer
// any more. Once per folder and process.
void SweepStaleTemporaries(const std::string& dir, bool marks)
{
    // Threads of one process may open outputs at once.
    static std::mutex lock;
    static std::set<std::wstring> swept;
    const std::wstring folder = SystemPath(dir);
    wchar_t full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameW(folder.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
    {
        const std::lock_guard<std::mutex> held(lock);
        if (!swept.insert(n > 0 && n < std::size(full) ? std::wstring(full, n) : folder).second) return;
    }
    WIN32_FIND_DATAW found{};
    const HANDLE list =
        FindFirstFileW(SystemPath(Joined(dir, std::string(kTemporaryPrefix) + "*")).c_str(), &found);
    if (list == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = Utf8Of(found.cFileName, std::wcslen(found.cFileName));
        if (!IsTemporaryName(name)) continue;
        const HANDLE h = CreateFileW(SystemPath(Joined(dir, name)).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        BY_HANDLE_FILE_INFORMATION bi{};
        if (GetFileInformationByHandle(h, &bi) &&
            (bi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
            (!marks || (bi.dwFileAttributes & FILE_ATTRIBUTE_TEMPORARY) != 0) &&
            (bi.nFileSizeHigh != 0 || bi.nFileSizeLow != 0)) {
            FILE_DISPOSITION_INFO gone{};
            gone.DeleteFile = TRUE;
            SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        }
        CloseHandle(h);
    } while (FindNextFileW(list, &found));
    FindClose(list);
}

const char kTerminal[] = "binary data is not written to a terminal (redirect it, or give -o FILE)";

// What makes writing into the open file `fd` in place wrong.
void CheckInPlace(const std::string& name, int fd, const FileInfo& st, const FileInfo* input)
{
    if (IsTerminal(fd)) throw Failure(name, kTerminal);
    if (input != nullptr && st.IsRegular() && st.SameFile(*input)) throw Failure(name, "is the input file");
}

std::string KindOf(const FileInfo& info)
{
    if (info.kind == FileInfo::Kind::Fifo) return "a FIFO";
    if (info.kind == FileInfo::Kind::CharacterDevice) return "a character device";
    return "not a regular file";
}

}  // namespace

void RefuseTerminalInput(const std::string& path)
{
    if (path == "-" && IsTerminal(0))
        throw Failure("stdin",
                      "is a terminal; zeph reads binary data (give a file, or redirect standard input)");
}

// A tree keeps its path only: Windows files are opened by name here, and
// a folder of the tree swapped for a link needs a privilege (creating
// symbolic links) that ordinary users lack; a junction would still be
// followed, as any folder name given is.
Tree::Tree(const std::string& path, bool /*followLink*/) : name_(path) {}

Tree::~Tree() = default;

void Tree::MakeFolders(const std::string& below, const std::string& file) const
{
    std::error_code ec;
    const std::filesystem::path folder = PathOf(name_) / PathOf(below);
    if (!std::filesystem::is_directory(folder, ec) && !std::filesystem::create_directories(folder, ec) && ec)
        throw Failure(file, "cannot make the folder: " + ec.message());
}

// By the name, the tree aside (see Tree).
bool InfoIn(const InTree& /*at*/, const std::string& name, FileInfo& info, bool followLink)
{
    return InfoAt(name, info, followLink);
}

int OpenForReadingIn(const InTree& /*at*/, const std::string& name, int flags)
{
    return OpenForReading(name, flags);
}

// Opened by its name, the tree aside (see Tree).
Input::Input(const std::string& path, int flags, const InTree& /*at*/) : name_(path == "-" ? "stdin" : path)
{
    if (path == "-") {
        fd_ = 0;
    } else {
        if (IsConsoleName(BaseOf(path)))
            throw Failure(name_,
                          "is a terminal; zeph reads binary data (give a file, or redirect standard input)");
        fd_ = OpenForReading(path, flags);
        if (fd_ < 0) throw Failure(name_, ErrorText(errno));
        owned_ = true;
    }
    if (!InfoOf(fd_, info_)) throw Failure(name_, ErrorText(errno));
    if (info_.IsDirectory()) throw Failure(name_, "is a directory");
}

Input::~Input()
{
    if (owned_) CloseFile(fd_);
}

void Input::Rewind(int64_t offset)
{
    if (_lseeki64(fd_, offset, SEEK_SET) != offset) throw Failure(name_, ErrorText(errno));
}

size_t Input::Read(uint8_t* out, size_t size)
{
    const std::ptrdiff_t n = ReadSome(fd_, out, size);
    if (n < 0) throw Failure(name_, ErrorText(errno));
    return static_cast<size_t>(n);
}

// Made by its name, the tree aside (see Tree).
Output::Output(const std::string& target, bool force, const FileInfo* input, bool named, const InTree& /*at*/)
    : target_(target), name_(target == "-" ? "stdout" : target)
{
    if (target == "-") {
        FileInfo opened;
        if (!InfoOf(1, opened)) throw Failure(name_, ErrorText(errno));
        CheckInPlace(name_, 1, opened, input);
        fd_ = 1;
        ownsFd_ = false;
        inPlace_ = true;
        return;
    }
    base_ = BaseOf(target);
    if (base_.empty() || base_ == "." || base_ == "..") throw Failure(name_, "is a directory");
    if (IsTemporaryName(base_)) throw Failure(name_, kTemporaryForm);
    const std::string dir = DirectoryOf(target);
    // NUL, CON and the other names every folder has: devices, written in
    // place when named with -o, as /dev/null is on Linux.
    if (IsDeviceName(base_)) {
        if (!named)
            throw Failure(name_, "is a character device; zeph writes into one only when it is named with -o");
        if (IsConsoleName(base_)) throw Failure(name_, kTerminal);
        FileInfo device;
        device.kind = FileInfo::Kind::CharacterDevice;
        OpenInPlace(device, input);
        return;
    }

    FileInfo st;
    if (InfoAt(target, st, false)) {
        if (st.IsDirectory()) throw Failure(name_, "is a directory");
        if (input != nullptr && st.SameFile(*input)) throw Failure(name_, "is the input file");
        if (st.kind == FileInfo::Kind::SymbolicLink) {
            if (!force)
                throw Failure(name_, "already exists as a symbolic link (--force replaces the link itself)");
        } else if (st.IsRegular()) {
            if (!force) throw Failure(name_, "already exists (use --force to replace it)");
        } else {
            if (!named)
                throw Failure(name_,
                              "is " + KindOf(st) + "; zeph writes into one only when it is named with -o");
            OpenInPlace(st, input);
            return;
        }
        replace_ = true;
    } else if (errno != ENOENT) {
        throw Failure(name_, ErrorText(errno));
    }

    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0;; ++attempt) {
        tempName_ = Joined(dir, TemporaryName());
        // Shared for deletion only: the move into place, and the cleanup
        // of a console event, which the other thread does.
        h = CreateFileW(SystemPath(tempName_).c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                        FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        const DWORD code = GetLastError();
        if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt > 100) {
            tempName_.clear();
            throw Failure(name_, "cannot create a file in " + dir + ": " + ErrorText(SetErrnoFrom(code)));
        }
    }
    // Swept after the new temporary is made, which shows whether the file
    // system keeps the mark; the new one is open here, so never taken.
    BY_HANDLE_FILE_INFORMATION made{};
    SweepStaleTemporaries(
        dir, GetFileInformationByHandle(h, &made) && (made.dwFileAttributes & FILE_ATTRIBUTE_TEMPORARY) != 0);
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd_ < 0) {
        CloseHandle(h);
        DeleteFileW(SystemPath(tempName_).c_str());
        tempName_.clear();
        throw Failure(name_, "cannot create a file in " + dir + ": too many open files");
    }
    // The console event's cleanup closes it too (cleanup_windows.cpp).
    RememberTemporary(fd_, tempName_.c_str());
}

// The device or pipe under the name, opened for writing and checked to be
// what was examined. Opening a pipe waits for its reader, as any writer's
// does.
void Output::OpenInPlace(const FileInfo& examined, const FileInfo* input)
{
    TestStop("output-examined");
    const HANDLE h =
        CreateFileW(SystemPath(target_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw Failure(name_, ErrorText(SetErrnoFrom(GetLastError())));
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd_ < 0) {
        CloseHandle(h);
        throw Failure(name_, "too many open files");
    }
    FileInfo st;
    if (!InfoOf(fd_, st)) throw Failure(name_, ErrorText(errno));
    if (st.kind != examined.kind) throw Failure(name_, "was replaced while being opened; not written");
    CheckInPlace(name_, fd_, st, input);
    inPlace_ = true;
}

// Windows outputs are flushed once, at Commit.
class Output::Flusher {};

void Output::StopFlusher() {}

Output::~Output()
{
    if (!committed_) Abandon();
}

void Output::Abandon()
{
    if (fd_ >= 0 && ownsFd_) CloseFile(fd_);
    fd_ = -1;
    if (!tempName_.empty()) DeleteFileW(SystemPath(tempName_).c_str());
    tempName_.clear();
    ForgetTemporary();
}

void Output::KeepModificationTime(const FileInfo& input)
{
    if (inPlace_) return;
    const int64_t t =
        input.modifiedSeconds * 10000000 + input.modifiedNanoseconds / 100 + kUnixEpochAsFileTime;
    FILETIME modified{};
    modified.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(t));
    modified.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
    if (!SetFileTime(HandleOf(fd_), nullptr, nullptr, &modified))
        throw Failure(name_, ErrorText(SetErrnoFrom(GetLastError())));
}

void Output::Write(const uint8_t* bytes, size_t count)
{
    written_ += static_cast<int64_t>(count);
    while (count > 0) {
        const std::ptrdiff_t n = WriteSome(fd_, bytes, count);
        if (n < 0) throw Failure(name_, ErrorText(errno));
        if (n == 0) throw Failure(name_, "write made no progress");
        bytes += n;
        count -= static_cast<size_t>(n);
    }
}

void Output::Restart()
{
    if (inPlace_) throw std::logic_error("an output written in place cannot start again");
    if (_lseeki64(fd_, 0, SEEK_SET) != 0 || _chsize_s(fd_, 0) != 0) throw Failure(name_, ErrorText(errno));
    written_ = writeStarted_ = 0;
}

void RefusePlantedFolderLinks(const std::string&)
{
    // Windows has no sticky shared folders whose links others plant: the
    // symbolic links it has need a privilege to make.
}

// Access lists stand for owner and mode here; a replaced file's list is
// the folder's inherited one, as for every new file (docs/platforms.md).
void Output::KeepOwnerAndMode(const Input&) {}

void Output::Commit(const FileInfo* original)
{
    if (inPlace_) {
        committed_ = true;
        if (ownsFd_ && !CloseFile(fd_)) {
            fd_ = -1;
            throw Failure(name_, ErrorText(errno));
        }
        fd_ = -1;
        return;
    }
    if (!SyncFile(fd_)) throw Failure(name_, ErrorText(errno));
    FileInfo written;
    if (!InfoOf(fd_, written)) throw Failure(name_, ErrorText(errno));
    TestStop("replace-linked");
    // Windows has no exchange of two names: the file under the name is
    // checked just before the move, which leaves a moment between the two.
    if (original != nullptr && replace_ && (!InfoAt(target_, written, false) || !written.SameFile(*original)))
        throw Failure(name_, "was replaced while it was rewritten; left as it is");
    if (!InfoOf(fd_, written)) throw Failure(name_, ErrorText(errno));
    // Moved while still open (it is shared for deletion), so that the name
    // cannot be taken by another file before the move. Without
    // MOVEFILE_REPLACE_EXISTING a file that appeared meanwhile stays.
    const DWORD how = MOVEFILE_WRITE_THROUGH | (replace_ ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(SystemPath(tempName_).c_str(), SystemPath(target_).c_str(), how)) {
        const DWORD code = GetLastError();
        if (!replace_ && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS))
            throw Failure(name_, "already exists (use --force to replace it)");
        throw Failure(name_, ErrorText(SetErrnoFrom(code)));
    }
    tempName_.clear();
    ForgetTemporary();
    // In place: no longer a temporary file, for the sweep and the cache.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(HandleOf(fd_), FileBasicInfo, &basic, sizeof basic)) {
        basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_TEMPORARY);
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(HandleOf(fd_), FileBasicInfo, &basic, sizeof basic);
    }
    committed_ = true;
    const int fd = fd_;
    fd_ = -1;
    if (!CloseFile(fd)) throw Failure(name_, ErrorText(errno));
    FileInfo now;
    if (!InfoAt(target_, now, false) || !now.SameFile(written))
        throw Failure(name_, "was replaced by another file as it was put in place; check it");
}

}  // namespace zeph::host
