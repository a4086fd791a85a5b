// SPDX-License-Identifier: BSD-2-Clause
// What the zeph commands do to files, callable in-process: the host
// library's stream functions (streams.h) with the program's inputs and
// outputs around them, returning a status whose message names the file.
// The program's commands and the Python module's functions on paths are
// these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file_io.h"
#include "naming.h"
#include "streams.h"
#include "text.h"

namespace zeph::host {

// The program's encode: the stream's options and the output's.
struct EncodeFileOptions : EncodeOptions {
    bool force = false;
    bool namedOutput = false;  // the output was named with -o (see Output)
};

// The program's decode. A file that ends inside a frame is decoded with a
// warning, or refused when `strict`.
struct DecodeFileOptions {
    KeyArg key;
    bool force = false;
    bool namedOutput = false;
    bool strict = false;
    size_t window = kDefaultWindow;
    std::function<void(size_t bytes)> progress;  // input bytes as they are read
};

// What a batch report (report.h) says of a file done; -1 and "" where not
// known.
struct FileFacts {
    int64_t inputBytes = -1, outputBytes = -1;
    int64_t framesEnciphered = -1, framesClear = -1;
    int version = 0;
    std::string hostTag;
    std::string sha256;    // of the output, lower-case hex
    bool skipped = false;  // an output already complete was left as it was
};

struct Status {
    int code = 0;                     // an ExitCode (console.h)
    ErrorCode error = ErrorCode::Io;  // why, when code is not kExitOk
    std::string message;
    std::vector<std::string> warnings;
    std::vector<std::string> notes;  // what was done, said with --verbose
    std::string output;              // what the command prints on standard output
    FileFacts facts;                 // gathered only for a report
};

// Runs `body` for the file `file`, turning a failure into the status every
// command returns: its message names `file` unless the failure names its
// own, and its exit status comes from its code (console.h ExitStatusOf).
Status Guarded(const std::string& file, const std::function<void(Status&)>& body);

// Where the key came from when it is a variable (ZEPH_KEK, ZEPH_WRAPPED_KEY;
// "" otherwise): a key of the wrong kind is then told by that name, not by
// an option the user never gave.
void SetKeyVariable(const std::string& name);
const std::string& KeyVariable();

// Prints a command's warnings, notes (with --verbose), message and output;
// its exit code, kExitFailure when the output could not be written.
int Report(const Status& st);

// `inAt` and `outAt`: the trees a batch found the files in (file_io.h),
// which they are opened through; none for files opened by their names.
Status EncodeFile(const std::string& in, const std::string& out, const EncodeFileOptions& options,
                  const InTree& inAt = {}, const InTree& outAt = {});
Status DecodeFile(const std::string& in, const std::string& out, const DecodeFileOptions& options,
                  const InTree& inAt = {}, const InTree& outAt = {});
Status InfoFile(const std::string& in, const KeyArg& key, bool json, size_t window = kDefaultWindow,
                const InTree& inAt = {});
Status WrapKey(std::string_view kek);

// Whether the commands gather FileFacts (for a batch report: off until
// turned on).
void GatherFileFacts(bool on);
bool GatheringFileFacts();

// What a command gathers of the bytes it writes, when GatheringFileFacts():
// the output's SHA-256 and first 26 bytes, and what a player finds in the
// clear stream.
class Tally {
public:
    Tally();
    ~Tally();
    Tally(const Tally&) = delete;
    Tally& operator=(const Tally&) = delete;
    void Output(const uint8_t* bytes, size_t count);
    void Clear(const uint8_t* bytes, size_t count);
    // Fills in the digest, the header's version and host tag (an output
    // that is a Zeph file) and the frames left clear of `enciphered`.
    void Finish(FileFacts& facts, int64_t enciphered);

private:
    struct Digest;
    Digest* digest_;
    CensusWalker census_;
    uint8_t head_[kFileHeaderSize] = {};
    size_t headGot_ = 0;
};

}  // namespace zeph::host
