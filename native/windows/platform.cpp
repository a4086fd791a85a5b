// SPDX-License-Identifier: BSD-2-Clause
// platform.h on Windows: wide calls for every name, C runtime descriptors
// over the handles they open, the console for terminals, BCrypt for
// SHA-256.
#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <vector>

#include "platform.h"
#include "support/secure_wipe.h"
#include "windows_util.h"

namespace zeph::host {
namespace {

// 1601-01-01 to 1970-01-01 in the 100 ns units of a FILETIME.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;

bool InfoOfHandle(HANDLE h, FileInfo& info)
{
    info = FileInfo{};
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        SetErrnoFrom(GetLastError());
        return false;
    }
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
        // No file index: an identity no file on a disk has.
        info.kind = type == FILE_TYPE_CHAR ? FileInfo::Kind::CharacterDevice : FileInfo::Kind::Fifo;
        info.device = ~uint64_t{0};
        info.inode = reinterpret_cast<uintptr_t>(h);
        info.permissions = 0600;
        return true;
    }
    // The 128-bit file identity where the system has it (Windows 8 on;
    // also the only call wine answers for a standard handle that is a
    // file), the 64-bit file index otherwise.
    DWORD attributes = 0;
    int64_t written = 0;
    FILE_ID_INFO id{};
    FILE_STANDARD_INFO standard{};
    FILE_BASIC_INFO basic{};
    BY_HANDLE_FILE_INFORMATION bi{};
    if (GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id) &&
        GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
        GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        uint64_t low = 0, high = 0;
        std::memcpy(&low, id.FileId.Identifier, 8);
        std::memcpy(&high, id.FileId.Identifier + 8, 8);
        info.device = id.VolumeSerialNumber != 0 ? id.VolumeSerialNumber : FileInfo::kDeviceUnknown;
        info.inode = low ^ high;
        info.size = standard.EndOfFile.QuadPart;
        info.links = standard.NumberOfLinks;
        attributes = basic.FileAttributes;
        written = basic.LastWriteTime.QuadPart;
    } else if (GetFileInformationByHandle(h, &bi)) {
        info.device = bi.dwVolumeSerialNumber;
        info.inode = (uint64_t{bi.nFileIndexHigh} << 32) | bi.nFileIndexLow;
        info.size = static_cast<int64_t>((uint64_t{bi.nFileSizeHigh} << 32) | bi.nFileSizeLow);
        info.links = bi.nNumberOfLinks;
        attributes = bi.dwFileAttributes;
        written = static_cast<int64_t>((uint64_t{bi.ftLastWriteTime.dwHighDateTime} << 32) |
                                       bi.ftLastWriteTime.dwLowDateTime);
    } else {
        SetErrnoFrom(GetLastError());
        return false;
    }
    info.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileInfo::Kind::SymbolicLink
                : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? FileInfo::Kind::Directory
                                                                 : FileInfo::Kind::Regular;
    info.permissions = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0400 : 0600;
    const int64_t t = written - kUnixEpochAsFileTime;
    info.modifiedSeconds = t / 10000000;
    info.modifiedNanoseconds = (t % 10000000) * 100;
    if (info.modifiedNanoseconds < 0) {
        info.modifiedNanoseconds += 1000000000;
        info.modifiedSeconds -= 1;
    }
    return true;
}

HANDLE HandleOf(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A descriptor over `h`, which it then owns; -1 (and `h` closed) on failure.
int DescriptorOver(HANDLE h, int flags)
{
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

// A handle opened under a name that turned out to be a symbolic link (or
// another reparse point), refused where links are not followed.
bool IsLink(HANDLE h)
{
    FILE_BASIC_INFO basic{};
    return GetFileType(h) == FILE_TYPE_DISK &&
           GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
           (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::vector<std::string> g_arguments;
std::vector<char*> g_argv;

// Overwrites what follows the program's name in `line`: the arguments are
// copied, and a key among them must not stay readable in the process.
template <class Char>
void WipeArguments(Char* line)
{
    if (line == nullptr) return;
    Char* p = line;
    if (*p == Char('"')) {
        for (++p; *p != 0 && *p != Char('"'); ++p) {
        }
        if (*p != 0) ++p;
    } else {
        for (; *p != 0 && *p != Char(' ') && *p != Char('\t'); ++p) {
        }
    }
    for (; *p != 0; ++p) *p = Char(' ');
}

}  // namespace

std::wstring WideOf(const std::string& utf8)
{
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

std::string Utf8Of(const wchar_t* wide, size_t size)
{
    if (size == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring SystemPath(const std::string& utf8)
{
    std::wstring w = WideOf(utf8);
    // Below the old limit, or already in the long form: as given (which
    // keeps the device names NUL and CON what they are).
    if (w.size() < MAX_PATH - 20 || w.rfind(L"\\\\?\\", 0) == 0) return w;
    const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return w;
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n) return w;
    full.resize(got);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

int SetErrnoFrom(DWORD code)
{
    int e = EIO;
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
            e = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_CANNOT_MAKE:
        case ERROR_NETWORK_ACCESS_DENIED:
            e = EACCES;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            e = EEXIST;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            e = ENOSPC;
            break;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED:
            e = EPIPE;
            break;
        case ERROR_DIRECTORY:
            e = ENOTDIR;
            break;
        case ERROR_FILENAME_EXCED_RANGE:
            e = ENAMETOOLONG;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            e = ENOMEM;
            break;
        case ERROR_DIR_NOT_EMPTY:
            e = ENOTEMPTY;
            break;
        case ERROR_INVALID_HANDLE:
            e = EBADF;
            break;
        case ERROR_NOT_SAME_DEVICE:
            e = EXDEV;
            break;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
            e = EINVAL;
            break;
        default:
            break;
    }
    errno = e;
    return e;
}

bool IsDeviceName(const std::string& base)
{
    std::string stem = base.substr(0, base.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    if (stem == "NUL" || stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "CONIN$" ||
        stem == "CONOUT$")
        return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

std::string DeviceNameOf(const std::string& path)
{
    const std::string base = BaseOf(path);
    if (!IsDeviceName(base)) return "";
    std::string stem = base.substr(0, base.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return stem;
}

bool IsConsoleName(const std::string& base)
{
    if (!IsDeviceName(base)) return false;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(base[0])));
    return c == 'C' && base.size() >= 3 && std::toupper(static_cast<unsigned char>(base[2])) != 'M';
}

std::string BaseOf(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos) return path.substr(slash + 1);
    if (path.size() >= 2 && path[1] == ':') return path.substr(2);
    return path;
}

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    if (slash == 0) return path.substr(0, 1);
    if (slash == 2 && path[1] == ':') return path.substr(0, 3);
    return path.substr(0, slash);
}

int OpenForReading(const std::string& path, int flags)
{
    const bool noFollow = (flags & kOpenNoFollow) != 0;
    const HANDLE h =
        CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetErrnoFrom(GetLastError());
        return -1;
    }
    if (noFollow && IsLink(h)) {
        CloseHandle(h);
        errno = ELOOP;
        return -1;
    }
    return DescriptorOver(h, _O_RDONLY);
}

bool InfoOf(int fd, FileInfo& info)
{
    const HANDLE h = HandleOf(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    return InfoOfHandle(h, info);
}

// A file's owner is a security identifier there, and who may write it is
// its access list's business: no check, as the permission warning has none
// (docs/platforms.md).
bool OwnedByAnotherUser(int, uint64_t&)
{
    return false;
}

bool InfoAt(const std::string& path, FileInfo& info, bool followLink)
{
    if (IsConsoleName(BaseOf(path))) {
        info = FileInfo{};
        info.kind = FileInfo::Kind::CharacterDevice;
        info.device = ~uint64_t{0};
        return true;
    }
    const HANDLE h =
        CreateFileW(SystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetErrnoFrom(GetLastError());
        return false;
    }
    const bool ok = InfoOfHandle(h, info);
    CloseHandle(h);
    if (ok && followLink && info.kind == FileInfo::Kind::SymbolicLink) info.kind = FileInfo::Kind::Other;
    return ok;
}

// The system's calls, not the runtime's _read and _write: their errno
// says what the system said (wine's runtime turns a full disk into EINVAL).
std::ptrdiff_t ReadSome(int fd, void* out, size_t size)
{
    const HANDLE h = HandleOf(fd);
    DWORD got = 0;
    if (ReadFile(h, out, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &got, nullptr)) return got;
    const DWORD code = GetLastError();
    // The writer closed the pipe: its end.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    SetErrnoFrom(code);
    return -1;
}

std::ptrdiff_t ReadAt(int fd, void* out, size_t size, int64_t offset)
{
    // A synchronous handle reads at the OVERLAPPED's offset (and moves its
    // position; the callers read only descriptors of their own).
    const HANDLE h = HandleOf(fd);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (ReadFile(h, out, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &got, &at)) return got;
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    SetErrnoFrom(code);
    return -1;
}

std::ptrdiff_t WriteSome(int fd, const void* bytes, size_t size)
{
    const HANDLE h = HandleOf(fd);
    DWORD put = 0;
    DWORD mode = 0;
    if (GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode)) {
        // Text for a console (messages, info's report) goes as UTF-16,
        // which shows every name whatever the console's code page; the
        // program writes whole lines, so no character is split.
        const std::wstring text = WideOf(std::string(static_cast<const char*>(bytes), size));
        if (WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr))
            return static_cast<std::ptrdiff_t>(size);
    }
    if (WriteFile(h, bytes, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &put, nullptr)) return put;
    const DWORD code = GetLastError();
    // A closed pipe ends the program, as SIGPIPE does on Linux.
    // (wine says ERROR_PIPE_NOT_CONNECTED for a pipe whose reader is gone.)
    if ((code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED) &&
        (fd == 1 || fd == 2))
        EndOnClosedPipe();
    SetErrnoFrom(code);
    return -1;
}

bool SyncFile(int fd)
{
    if (FlushFileBuffers(HandleOf(fd))) return true;
    SetErrnoFrom(GetLastError());
    return false;
}

bool CloseFile(int fd)
{
    return _close(fd) == 0;
}

bool RemoveFile(const std::string& path)
{
    if (DeleteFileW(SystemPath(path).c_str())) return true;
    SetErrnoFrom(GetLastError());
    return false;
}

int CreatePrivateFile(const std::string& path)
{
    // Readable by whom the folder's access list allows: Windows has no mode
    // bits to narrow it (docs/platforms.md).
    const HANDLE h = CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetErrnoFrom(GetLastError());
        return -1;
    }
    return DescriptorOver(h, _O_WRONLY);
}

int OpenForAppending(const std::string& path, bool& created)
{
    // Append access only: each write lands at the end, whole. A name on a
    // disk is never a FIFO here (pipes live under \\.\pipe\), so the open
    // does not wait for a reader as it could on Linux.
    created = false;
    const HANDLE h =
        CreateFileW(SystemPath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetErrnoFrom(GetLastError());
        return -1;
    }
    // OPEN_ALWAYS says ERROR_ALREADY_EXISTS when the file was there.
    created = GetLastError() != ERROR_ALREADY_EXISTS;
    if (IsLink(h)) {
        CloseHandle(h);
        created = false;
        errno = ELOOP;
        return -1;
    }
    return DescriptorOver(h, _O_WRONLY | _O_APPEND);
}

bool IsTerminal(int fd)
{
    const HANDLE h = HandleOf(fd);
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
}

unsigned ProcessorsAvailable()
{
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    unsigned n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
}

std::string HostName()
{
    wchar_t name[256] = {};
    DWORD n = 255;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &n)) return "";
    return Utf8Of(name, n);
}

void StartProcess(int& argc, char**& argv)
{
    // The arguments as UTF-8, from the wide command line (main's argv is
    // in the ANSI code page, which cannot hold every name).
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide != nullptr) {
        for (int i = 0; i < n; ++i) {
            const size_t size = std::wcslen(wide[i]);
            g_arguments.push_back(Utf8Of(wide[i], size));
            SecureZeroMemory(wide[i], size * sizeof(wchar_t));
        }
        LocalFree(wide);
        g_argv.clear();
        for (std::string& a : g_arguments) g_argv.push_back(a.data());
        g_argv.push_back(nullptr);
        argc = n;
        argv = g_argv.data();
        // The system's and the runtime's copies of a key given on the
        // command line go too (TakeCommandLine wipes the copy kept here
        // once it holds the keys).
        WipeArguments(GetCommandLineW());
        WipeArguments(GetCommandLineA());
        for (int i = 1; i < __argc && __argv != nullptr; ++i)
            if (__argv[i] != nullptr) std::memset(__argv[i], 'x', std::strlen(__argv[i]));
    }
    // Bytes in and out as they are: no CR LF translation on the standard
    // streams.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
}

void RemoveEnvironmentVariable(const char* name)
{
    const std::string unset = std::string(name) + "=";
    _putenv(unset.c_str());
    SetEnvironmentVariableW(WideOf(name).c_str(), nullptr);
}

void HardenProcess()
{
    // No error dialog, and so no crash report with the process's memory.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

// NTFS and FAT folders take names that differ only in case for one (a
// folder can be made case-sensitive, rarely: such a folder errs here on the
// side of refusing).
bool FolderIgnoresCase(const std::string&)
{
    return true;
}

// The system's upper case, by which file systems compare names
// (CompareStringOrdinal ignoring case says two names are equal exactly when
// these are).
std::string FoldedForFolder(const std::string& name)
{
    std::wstring wide = WideOf(name);
    if (wide.empty()) return name;
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                                static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return name;
    std::wstring upper(static_cast<size_t>(n), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), static_cast<int>(wide.size()),
                  upper.data(), n, nullptr, nullptr, 0);
    return Utf8Of(upper);
}

bool AskOnTerminal(const std::string& prompt, char* line, size_t capacity, size_t& got)
{
    got = 0;
    const HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    const HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD before = 0;
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &before)) {
        if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
        return false;
    }
    // A console event while echo is off (Ctrl-C at the prompt) puts it back.
    RememberConsoleMode(in, before);
    SetConsoleMode(in, (before | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD{ENABLE_ECHO_INPUT});
    const std::wstring ask = WideOf(prompt);
    DWORD wrote = 0;
    WriteConsoleW(out, ask.data(), static_cast<DWORD>(ask.size()), &wrote, nullptr);
    wchar_t typed[256];
    DWORD n = 0;
    if (!ReadConsoleW(in, typed, static_cast<DWORD>(std::size(typed)), &n, nullptr)) n = 0;
    SetConsoleMode(in, before);
    ForgetConsoleMode();
    // The line end the user typed, which echo did not show.
    WriteConsoleW(out, L"\r\n", 2, &wrote, nullptr);
    CloseHandle(in);
    CloseHandle(out);
    size_t end = 0;
    while (end < n && typed[end] != L'\r' && typed[end] != L'\n') ++end;
    std::string utf8 = Utf8Of(typed, end);
    SecureWipe(typed, sizeof typed);
    got = std::min(utf8.size(), capacity);
    std::memcpy(line, utf8.data(), got);
    SecureWipe(utf8.data(), utf8.size());
    return true;
}

// Console events reach a thread of their own: nothing to hold off.
SignalsHeldOff::SignalsHeldOff() : saved_{} {}
SignalsHeldOff::~SignalsHeldOff() = default;

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(new State)
{
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
        if (state_->algorithm != nullptr) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
        delete state_;
        throw std::runtime_error("the system's SHA-256 (bcrypt) is not available");
    }
}

Sha256::~Sha256()
{
    BCryptDestroyHash(state_->hash);
    BCryptCloseAlgorithmProvider(state_->algorithm, 0);
    delete state_;
}

void Sha256::Update(const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        const ULONG take = static_cast<ULONG>(std::min<size_t>(count, 1u << 30));
        BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), take, 0);
        bytes += take;
        count -= take;
    }
}

void Sha256::Finish(uint8_t sum[kSize])
{
    BCryptFinishHash(state_->hash, sum, kSize, 0);
}

}  // namespace zeph::host
