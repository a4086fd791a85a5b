// SPDX-License-Identifier: BSD-2-Clause
// Files for the host: inputs that are read and never changed, and outputs
// that appear complete or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform.h"

namespace zeph::host {

// A failure that names its file; `what` says what went wrong.
class Failure : public std::runtime_error {
public:
    Failure(std::string file, const std::string& what)
        : std::runtime_error(file + ": " + what), file_(std::move(file))
    {
    }
    const std::string& file() const { return file_; }

private:
    std::string file_;
};

// "-" is standard input; a directory is refused.
class Input {
public:
    explicit Input(const std::string& path);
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
    Output(const std::string& target, bool force, const FileInfo* input, bool named = false);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void Write(const uint8_t* bytes, size_t count);
    // Gives a file (not standard output or a device) the modification time
    // of `input`, as gzip does; after the last Write.
    void KeepModificationTime(const FileInfo& input);
    // Flushes to disk and puts the file in place.
    void Commit();
    // Whether Restart can undo what was written: a temporary file, not yet
    // visible, unlike standard output or a device written in place.
    bool CanRestart() const { return !inPlace_; }
    // Empties the temporary file, to write the output again.
    void Restart();

private:
    void Abandon();
    void OpenInPlace(const FileInfo& examined, const FileInfo* input);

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
};

// Prefix of the temporary names outputs take in their folder.
inline constexpr char kTemporaryPrefix[] = ".zeph-tmp-";

// Refuses a terminal as standard input of a command that reads binary data.
void RefuseTerminalInput(const std::string& path);

}  // namespace zeph::host
