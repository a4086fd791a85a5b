// SPDX-License-Identifier: BSD-2-Clause
// What a host of the format does over a whole stream, on a reader and a
// writer: encoding (the chunking walk and the check that the output
// decodes back), decoding, and inspecting (what a player finds, the
// frames by class, the report as text or JSON). Failures are StreamError
// (error.h) with a code; nothing here knows of files, terminals or
// processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "error.h"
#include "file_header.h"
#include "keys.h"
#include "stream_census.h"
#include "stream_walker.h"

namespace zeph::host {

using Writer = std::function<void(const uint8_t* bytes, size_t count)>;

struct EncodeOptions {
    KeyArg key;
    bool allowInexact = false;
    // Encode a stream whose audio would stay mostly in the clear (a share
    // is enciphered); EncodeStats::partial then says why it was refused.
    bool allowPartial = false;
    size_t window = kDefaultWindow;
    std::function<void(size_t bytes)> progress;  // input bytes as they are read
};

struct EncodeStats {
    int64_t inputBytes = 0;
    int64_t frames = 0;
    int64_t inexactBytes = 0;  // bytes the decoder would not give back
    int64_t firstInexact = -1;
    Coverage coverage;    // the audio frames enciphered of those a player finds
    std::string partial;  // why it would have been refused, when allowPartial let it through
};

// Output that would not decode back exactly: a false sync whose look-ahead
// lands on a sync-like enciphered byte, which depends on the ContentKey.
class InexactError : public StreamError {
public:
    InexactError(const std::string& what, int64_t first, int64_t count)
        : StreamError(what, ErrorCode::Inexact), firstInexact(first), inexactBytes(count)
    {
    }
    int64_t firstInexact, inexactBytes;
};

// Why a front end refuses to encode a Zeph file again (it would come back
// only after two decodes).
inline constexpr char kAlreadyZeph[] = "already a Zeph file (decode it, or encode the MP3 it came from)";

// How many ContentKeys encode tries on a file it can read again before it
// refuses output that would not decode back exactly.
inline constexpr int kContentKeyAttempts = 8;

// The version of the batch report's records and of info --json; raised
// when a field changes meaning or goes away (new fields do not raise it).
inline constexpr int kReportSchema = 1;

// A FileHeader and the enciphered stream; checks that deciphering gives the
// input back.
EncodeStats EncodeStream(const Reader& in, const Writer& out, const EncodeOptions& options);

// EncodeStream for a caller that is handed the input a piece at a time (a
// binding's streaming object): the header call is made at construction,
// each Feed gives `out` what it can, Finish the rest and the stats, with
// the same refusals. The ContentKey and host keys live in wiped holders
// until the object goes. Objects alive at once each keep their own key.
// `out` may be called from the stream's own threads (the self-check's;
// the decipher stage's in StreamDecoder) while and after Feed runs, until
// Finish returns or the object goes: a writer that gathers for the caller
// must lock what it gathers into.
class StreamEncoder {
public:
    StreamEncoder(const Writer& out, const EncodeOptions& options);
    ~StreamEncoder();
    StreamEncoder(const StreamEncoder&) = delete;
    StreamEncoder& operator=(const StreamEncoder&) = delete;
    void Feed(const uint8_t* bytes, size_t count);
    EncodeStats Finish();

private:
    struct State;
    State* state_;
};

// DecodeStream the same way: the FileHeader is checked and opened once its
// 26 bytes are in (Feed throws as DecodeStream does), the body deciphered
// on the calling thread as it comes.
class StreamDecoder {
public:
    StreamDecoder(const Writer& out, const KeyArg& key, size_t window = kDefaultWindow);
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;
    void Feed(const uint8_t* bytes, size_t count);
    // The frames deciphered; `cutAt` the offset where the stream ends inside
    // a frame, or -1.
    int64_t Finish(int64_t& cutAt);
    // The FileHeader read (complete once Feed has had 26 bytes).
    const FileHeader& header() const;

private:
    struct State;
    State* state_;
};
// The clear stream of a Zeph file.
void DecodeStream(const Reader& in, const Writer& out, const KeyArg& key, size_t window = kDefaultWindow);
// The stream behind an opened FileHeader, deciphered under `content` (wiped
// when done); the frames deciphered.
int64_t DecodeBody(CipherState& content, const Reader& in, const Writer& out, size_t window = kDefaultWindow);

struct InfoReport {
    bool zeph = false;
    std::string hostTag;
    int headerByte8 = 0;  // 0 in every file the format defines
    int version = 0;
    int64_t fileSize = 0;
    int64_t tagBytes = 0;
    int64_t frames[3] = {};  // enciphered (or to be): MPEG-1 Layer III, MPEG-2, MPEG-2.5
    Census census;           // what a player finds
    Coverage coverage;       // the audio frames enciphered (or to be) of those
    bool clearView = true;   // the census saw the clear stream (not a Zeph file without its key)
    std::string key;         // "" (none given), "right" or "wrong"
};
// The refusal of a stream whose audio would stay mostly in the clear
// (NotMpegAudio, Unsupported, or Partial for a share too small).
[[noreturn]] void ThrowRefusal(const Coverage& coverage);

InfoReport InspectStream(const Reader& in, const KeyArg& key, size_t window = kDefaultWindow);
std::string FormatInfo(const InfoReport& report, const std::string& file, bool json);

}  // namespace zeph::host
