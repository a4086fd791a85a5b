// SPDX-License-Identifier: BSD-2-Clause
// What the zeph commands do, callable in-process: the stream functions
// work on a reader and a writer and throw StreamError with what went wrong;
// the file functions add the files and return a status with a message that
// names the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file_io.h"
#include "secret.h"
#include "stream_census.h"
#include "stream_walker.h"

namespace zeph::host {

using Reader = std::function<size_t(uint8_t* out, size_t size)>;  // 0 at the end
using Writer = std::function<void(const uint8_t* bytes, size_t count)>;

// The key the user gave: a key-encryption key (version 2) or a
// WrappedKeyBlock (version 3), as checked hex digits.
struct KeyArg {
    enum class Kind { None, Kek, Wrapped } kind = Kind::None;
    Secret hex;
};

struct EncodeOptions {
    KeyArg key;
    bool force = false;
    bool allowInexact = false;
    bool namedOutput = false;  // the output was named with -o (see Output)
    size_t window = kDefaultWindow;
    std::function<void(size_t bytes)> progress;  // input bytes as they are read
};

struct EncodeStats {
    int64_t inputBytes = 0;
    int64_t frames = 0;
    int64_t inexactBytes = 0;  // bytes the decoder would not give back
    int64_t firstInexact = -1;
};

// Output that would not decode back exactly: a false sync whose look-ahead
// lands on a sync-like enciphered byte, which depends on the ContentKey.
class InexactError : public StreamError {
public:
    InexactError(const std::string& what, int64_t first, int64_t count)
        : StreamError(what), firstInexact(first), inexactBytes(count)
    {
    }
    int64_t firstInexact, inexactBytes;
};

// How many ContentKeys encode tries on a file it can read again before it
// refuses output that would not decode back exactly.
inline constexpr int kContentKeyAttempts = 8;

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
    int code = 0;  // an ExitCode (console.h)
    std::string message;
    std::vector<std::string> warnings;
    std::vector<std::string> notes;  // what was done, said with --verbose
    std::string output;              // what the command prints on standard output
    FileFacts facts;                 // gathered only for a report
};

// A FileHeader and the enciphered stream; checks that deciphering gives the
// input back.
EncodeStats EncodeStream(const Reader& in, const Writer& out, const EncodeOptions& options);
// The clear stream of a Zeph file.
void DecodeStream(const Reader& in, const Writer& out, const KeyArg& key, size_t window = kDefaultWindow);

struct InfoReport {
    bool zeph = false;
    std::string hostTag;
    int headerByte8 = 0;  // 0 in every file the format defines
    int version = 0;
    int64_t fileSize = 0;
    int64_t tagBytes = 0;
    int64_t frames[3] = {};  // enciphered (or to be): MPEG-1 Layer III, MPEG-2, MPEG-2.5
    Census census;           // what a player finds
    bool clearView = true;   // the census saw the clear stream (not a Zeph file without its key)
    std::string key;         // "" (none given), "right" or "wrong"
};
// What encode and info say of a stream with no frame to encipher, from
// what a player found in it.
std::string NothingToEncipher(const Census& census);

InfoReport InspectStream(const Reader& in, const KeyArg& key, size_t window = kDefaultWindow);
std::string FormatInfo(const InfoReport& report, const std::string& file, bool json);

// `inAt` and `outAt`: the trees a batch found the files in (file_io.h),
// which they are opened through; none for files opened by their names.
Status EncodeFile(const std::string& in, const std::string& out, const EncodeOptions& options,
                  const InTree& inAt = {}, const InTree& outAt = {});
// `progress` is told the input bytes as they are read. A file that ends
// inside a frame is decoded with a warning, or refused when `strict`.
Status DecodeFile(const std::string& in, const std::string& out, const KeyArg& key, bool force,
                  size_t window = kDefaultWindow, const std::function<void(size_t bytes)>& progress = {},
                  bool namedOutput = false, bool strict = false, const InTree& inAt = {},
                  const InTree& outAt = {});
Status InfoFile(const std::string& in, const KeyArg& key, bool json, size_t window = kDefaultWindow,
                const InTree& inAt = {});
Status WrapKey(std::string_view kek);

// Default output names. Encode: a name ending in exactly .mp3 becomes
// .zeph, any other gets .zeph added; "" for a name that ends in .zeph (any
// case), which never gets a second one. Decode: .zeph (any case) taken off,
// and .mp3 put back where that leaves a name without an ending (a.zeph came
// from a.mp3); "" for a name without .zeph.
std::string EncodedName(const std::string& in);

// `s` as a JSON string; bytes that are not UTF-8 become \udcXX.
std::string JsonString(const std::string& s);
std::string DecodedName(const std::string& in);

}  // namespace zeph::host
