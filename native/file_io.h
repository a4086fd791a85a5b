// SPDX-License-Identifier: BSD-2-Clause
// Files for the host: inputs that are read and never changed, and outputs
// that appear complete or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "error.h"
#include "platform.h"

namespace zeph::host {

// A failure that names its file (the host library's Error, error.h, with
// the file in front); `what` says what went wrong.
class Failure : public Error {
public:
    Failure(std::string file, const std::string& what, ErrorCode code = ErrorCode::Io)
        : Error(code, file + ": " + what), file_(std::move(file))
    {
    }
    const std::string& file() const { return file_; }

private:
    std::string file_;
};

// A folder a batch walked (-r) or mirrors a tree into (-d), held open from
// planning to the end of the run (forked workers inherit it). The files of
// its jobs are reached from it one folder at a time, never by their path
// again: a folder of the tree swapped for a symbolic link after planning
// is refused, not followed. (Windows keeps the path and opens by it: a
// folder there is held open by no descriptor this code could walk from,
// and making a symbolic link needs a privilege ordinary users lack.)
class Tree {
public:
    // Opens the folder `path`; a symbolic link under its last part is
    // followed only when `followLink` (a -r root is a folder, not a link).
    // A link another user planted in a shared folder on the way is refused,
    // as for an output.
    Tree(const std::string& path, bool followLink);
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const std::string& name() const { return name_; }
    // Makes the folders of `below` ("a/b") that are missing, each reached
    // from the one above it without following a link; `file` is the name
    // a failure is told under.
    void MakeFolders(const std::string& below, const std::string& file) const;
    // The folder `below` ("" for the tree itself) open for reading, each
    // folder on the way opened without following a link; the caller closes
    // it. Throws Failure under `file`. (Not on Windows: see above.)
    int OpenFolder(const std::string& below, const std::string& file, bool make = false) const;

private:
    std::string name_;
    int fd_ = -1;
};

// Where a job's file lies: `below` (folders and name, '/' between them)
// under `tree`; with no tree, the file is opened by the name it is given.
struct InTree {
    std::shared_ptr<const Tree> tree;
    std::string below;
};

// InfoAt and OpenForReading (platform.h) for the file `name`, under a tree
// when `at` has one: reached from the tree's folder, a symbolic link under
// the name never followed. A folder on the way replaced by a link throws
// Failure.
bool InfoIn(const InTree& at, const std::string& name, FileInfo& info, bool followLink = true);
int OpenForReadingIn(const InTree& at, const std::string& name, int flags = 0);

// "-" is standard input; a directory is refused. `flags` are the
// OpenFlags of platform.h: with kOpenNonBlocking a FIFO without a writer
// does not hold up the open (reads of a regular file block as ever). Under
// a tree (`at`), the file is opened from the tree's folder, a symbolic link
// under its name is not followed, and anything but a regular file is
// refused: a -r job was planned as one.
class Input {
public:
    explicit Input(const std::string& path, int flags = 0, const InTree& at = {});
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Up to `size` bytes; 0 at the end.
    size_t Read(uint8_t* out, size_t size);

    const std::string& name() const { return name_; }
    const FileInfo& info() const { return info_; }
    bool IsRegular() const { return info_.IsRegular(); }
    // Reads on from `offset` (a regular file only).
    void Rewind(int64_t offset);
    int fd() const { return fd_; }
    // Closes the file before its end of life: Windows moves no file over
    // a name whose file is still open, so a file rewritten in place is
    // closed once read, before the new one takes its name.
    void Close()
    {
        if (owned_) CloseFile(fd_);
        owned_ = false;
        fd_ = -1;
    }

private:
    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
    FileInfo info_;
};

// The output of one command. A new or replaced regular file is written to
// an unnamed temporary file in the target's folder and linked into place by
// Commit, so a failure or a killed process leaves the folder as it was.
// The name is treated as one that someone else may have planted or may
// swap: it is examined without following a symbolic link, and the only
// file ever opened by that name (a FIFO or device named with -o, written in
// place) is opened without following one and checked to be the file
// examined. A symbolic link under the name is an existing output: --force
// replaces the link itself. Nothing under /dev is created or replaced.
// "-", /dev/stdout, /dev/stderr and /dev/fd/N are the descriptor they name,
// written in place. A terminal is refused: the output is binary.
class Output {
public:
    // Refuses an existing file unless `force`, a directory, and the file
    // `input` (compared by device and inode). A FIFO or device under the
    // name is written in place only when `named` (the user gave it with -o);
    // under a derived name it is refused without being opened. The new
    // file gets the permission bits of `input` (a regular file) less the
    // umask, or 0666 less the umask, and a replaced file no wider bits than
    // it had.
    // Under a tree (`at`), the folder is reached from the tree's, never by
    // the folders of `target`, which only names the output in messages.
    Output(const std::string& target, bool force, const FileInfo* input, bool named = false,
           const InTree& at = {});
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void Write(const uint8_t* bytes, size_t count);
    // Gives a file (not standard output or a device) the modification time
    // of `input`, as gzip does; after the last Write.
    void KeepModificationTime(const FileInfo& input);
    // Gives the file the owner, group and permission bits of `original`
    // (the file it replaces), as far as the caller may; before Commit.
    void KeepOwnerAndMode(const Input& original);
    // Flushes to disk and puts the file in place. With `original` (the file
    // read from under the same name, which it replaces), the file is put
    // there only in exchange for that one: another file that took the name
    // meanwhile stays, and Commit fails.
    void Commit(const FileInfo* original = nullptr);
    // Whether Restart can undo what was written: a temporary file, not yet
    // visible, unlike standard output or a device written in place.
    bool CanRestart() const { return !inPlace_; }
    // Empties the temporary file, to write the output again.
    void Restart();

private:
    void Abandon();
    void OpenInPlace(const FileInfo& examined, const FileInfo* input);
    std::string NameTemporarily();
    void ExchangeFor(const FileInfo& original);

    std::string target_, name_;
    std::string base_;  // the name within its folder
    int dirFd_ = -1;
    int fd_ = -1;
    bool ownsFd_ = true;
    bool inPlace_ = false;
    bool replace_ = false;
    bool unnamed_ = false;  // O_TMPFILE
    uint32_t mode_ = 0600;
    std::string tempName_;  // the visible temporary file otherwise, in the folder
    bool committed_ = false;
    int64_t written_ = 0, writeStarted_ = 0;  // bytes written; those the disk was told to start on
    // The part written so far flushed to the disk while the writing goes
    // on (POSIX), and the first error a flush met, for Commit.
    class Flusher;
    std::unique_ptr<Flusher> flusher_;
    int flushError_ = 0;
    bool flushing_ = true;  // false once no thread could be started for it
    void StopFlusher();
};

// Prefix of the temporary names outputs take in their folder.
inline constexpr char kTemporaryPrefix[] = ".zeph-tmp-";

// Whether `name` has the exact form of the program's temporary names:
// kTemporaryPrefix and ten characters of [a-z0-9]. A name of that form is
// never derived for an output, so that no output of an input's name ever
// looks like one; the sweep of stale temporaries also needs the mark that
// only the program's own temporary files carry.
inline bool IsTemporaryName(std::string_view name)
{
    constexpr size_t prefix = sizeof kTemporaryPrefix - 1;
    if (name.size() != prefix + 10 || name.substr(0, prefix) != kTemporaryPrefix) return false;
    for (const char c : name.substr(prefix))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Why an output may not take a name of the temporary files' form.
inline constexpr char kTemporaryForm[] =
    "has the form of zeph's temporary names (.zeph-tmp- and ten letters or digits); choose another name";

// Refuses a folder on the way to `path` that is a symbolic link another
// user made in a sticky, world-writable folder (the rule outputs follow).
void RefusePlantedFolderLinks(const std::string& path);

// Refuses a terminal as standard input of a command that reads binary data.
void RefuseTerminalInput(const std::string& path);

}  // namespace zeph::host
