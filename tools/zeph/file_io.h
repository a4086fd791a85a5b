// SPDX-License-Identifier: BSD-2-Clause
// Files for the host: inputs that are read and never changed, and outputs
// that appear complete or not at all.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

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
    const struct stat& info() const { return info_; }
    bool IsRegular() const { return S_ISREG(info_.st_mode); }

private:
    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
    struct stat info_ {};
};

// The output of one command. A new or replaced regular file is written to
// an unnamed temporary file in the target's folder and linked into place by
// Commit, so a failure or a killed process leaves the folder as it was. A
// target that exists and is not a regular file (a terminal, a pipe, a
// device) and "-" (standard output) are written in place: a rename over
// them would replace the device node.
class Output {
public:
    // Refuses an existing regular file unless `force`, a directory, and the
    // file `input` (compared by device and inode).
    Output(const std::string& target, bool force, const struct stat* input);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void Write(const uint8_t* bytes, size_t count);
    // Gives a file (not standard output or a device) the modification time
    // of `input`, as gzip does; after the last Write.
    void KeepModificationTime(const struct stat& input);
    // Flushes to disk and puts the file in place.
    void Commit();

private:
    void Abandon();

    std::string target_, name_;
    int fd_ = -1;
    bool inPlace_ = false;
    bool replace_ = false;
    bool unnamed_ = false;  // O_TMPFILE
    std::string tempPath_;  // the visible temporary file otherwise
    bool committed_ = false;
};

}  // namespace zeph::host
