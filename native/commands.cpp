// SPDX-License-Identifier: BSD-2-Clause
#include "commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "console.h"
#include "decipher_stage.h"
#include "file_io.h"
#include "keys.h"
#include "mpeg/encipher.h"
#include "platform.h"
#include "random_seam.h"
#include "self_check.h"
#include "zeph/zeph.h"

namespace zeph::host {
namespace {

// Encodes, decodes and inspects whole files and wraps keys, each inside Guarded, which turns
// exceptions into an exit code and message in a Status; Report then prints that Status. Encoding
// and decoding chain small lambdas around one Input and one Output, so that byte counts, the
// digest and the frame census are taken as the data streams past. Commit comes only after the
// whole stream has passed without an exception. The key variable's name and the facts switch are
// plain globals, to be set before the work that reads them.
Reader ReaderOf(Input& in)
{
    return [&in](uint8_t* out, size_t size) { return in.Read(out, size); };
}

std::string DisplayName(const std::string& path)
{
    return path == "-" ? "stdin" : path;
}

std::string DisplayOut(const std::string& path)
{
    return path == "-" ? "stdout" : path;
}

// The time since `start`, for --verbose.
std::string Seconds(std::chrono::steady_clock::time_point start)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return buf;
}

}  // namespace

namespace {
// Guarded compares this with two known names to word a WrongKeyKind message; any other value
// leaves the general message in place.
std::string g_keyVariable;
}  // namespace

void SetKeyVariable(const std::string& name)
{
    g_keyVariable = name;
}

const std::string& KeyVariable()
{
    return g_keyVariable;
}

// Warnings, notes or facts that `body` stored before it threw stay in the returned Status. The
// handlers run from the specific to the general: a Failure's text already names its file and gets
// no prefix, while the later ones put `file` in front.
Status Guarded(const std::string& file, const std::function<void(Status&)>& body)
{
    Status st;
    try {
        body(st);
    } catch (const Failure& e) {  // names its file
        st.code = ExitStatusOf(e.code());
        st.error = e.code();
        st.message = e.what();
    } catch (const Error& e) {
        st.code = ExitStatusOf(e.code());
        st.error = e.code();
        st.message = file + ": " + e.what();
        // Only the wording changes here; the exit code and error code set above stay. The hint
        // names the variable the key came from and the option that fits the file.
        if (e.code() == ErrorCode::WrongKeyKind && g_keyVariable == "ZEPH_KEK")
            st.message =
                file +
                ": a version-3 file: give its key with --wrapped-key or ZEPH_WRAPPED_KEY, not ZEPH_KEK";
        else if (e.code() == ErrorCode::WrongKeyKind && g_keyVariable == "ZEPH_WRAPPED_KEY")
            st.message =
                file + ": a version-2 file: give its key with --kek or ZEPH_KEK, not ZEPH_WRAPPED_KEY";
    } catch (const std::runtime_error& e) {  // what the system refused
        // A system refusal carries no ErrorCode, so st.error keeps its default. A std::bad_alloc
        // is not a runtime_error and lands in the handler below, as an internal error.
        st.code = kExitFailure;
        st.message = file + ": " + e.what();
    } catch (const std::exception& e) {
        st.code = kExitFailure;
        st.message = file + ": internal error: " + e.what();
    }
    return st;
}

// Warnings, and notes when verbose, are printed for a failed run too, ahead of its message.
// st.output is written only on success, and a failed write to stdout turns that success into
// kExitFailure.
int Report(const Status& st)
{
    for (const std::string& w : st.warnings) Say("warning: " + w);
    if (Verbose())
        for (const std::string& n : st.notes) Say(n);
    if (st.code != kExitOk) {
        Say(st.message);
        return st.code;
    }
    return WriteStdout(st.output) ? kExitOk : kExitFailure;
}

Status EncodeFile(const std::string& in, const std::string& out, const EncodeFileOptions& options,
                  const InTree& inAt, const InTree& outAt)
{
    UseRandomSeedFromEnvironment();
    return Guarded(DisplayName(in), [&](Status& st) {
        const auto start = std::chrono::steady_clock::now();
        RefuseTerminalInput(in);
        Input input(in, 0, inAt);
        // Only a regular file's size is known up front; an empty pipe passes this test and shows
        // itself only when it is read.
        if (input.IsRegular() && input.info().size == 0)
            throw Failure(input.name(), "empty file", ErrorCode::Empty);
        // Every refusal of the output comes before any input is read. A Zeph
        // file is refused before the output gets a name: enciphered again,
        // it would come back only after two decodes.
        Output output(out, options.force, &input.info(), options.namedOutput, outAt);
        const Reader reader = ReaderOf(input);
        const FileHeader head = ReadFileHeader(reader);
        const size_t got = head.got;
        if (head.HasMagic()) throw StreamError(kAlreadyZeph, ErrorCode::AlreadyZeph);
        size_t served = 0;
        // ReadFileHeader has already taken `got` bytes from the input, so this reader hands them
        // out again before it goes on with the rest. With got = 26 and requests of 10 it returns
        // 10, 10 and 6, and only then reads the input: a caller must accept fewer bytes than it
        // asked for.
        const Reader again = [&](uint8_t* p, size_t size) {
            if (served == got) return reader(p, size);
            const size_t n = std::min(size, got - served);
            std::memcpy(p, head.bytes.data() + served, n);
            served += n;
            return n;
        };
        int64_t written = 0;
        // Held by pointer because a retry replaces it with a fresh one; the lambdas capture the
        // pointer by reference and so feed whichever tally is current.
        auto tally = std::make_unique<Tally>();
        const Reader counted = [&](uint8_t* p, size_t size) {
            const size_t n = again(p, size);
            tally->Clear(p, n);
            return n;
        };
        // Whether a false sync fools the decoder depends on the ContentKey.
        // Where the input can be read again and the output is not visible
        // yet, another key (a new header call) is tried before refusing.
        const bool canRetry = input.IsRegular() && output.CanRestart();
        EncodeStats stats;
        // The loop has no end condition: it is left by the break after a good attempt or by an
        // exception.
        for (int attempt = 1;; ++attempt) {
            // Without a way to retry, the first attempt is also the last. allowInexact is passed
            // on for the last attempt only, so that an inexact result is kept only once the other
            // keys have had their turn.
            const bool last = !canRetry || attempt == kContentKeyAttempts;
            EncodeOptions once = options;
            once.allowInexact = options.allowInexact && last;
            try {
                stats = EncodeStream(
                    counted,
                    [&](const uint8_t* p, size_t n) {
                        output.Write(p, n);
                        tally->Output(p, n);
                        written += static_cast<int64_t>(n);
                    },
                    once);
                if (attempt > 1)
                    st.notes.push_back(input.name() + ": ContentKey " + std::to_string(attempt) + " of " +
                                       std::to_string(kContentKeyAttempts) + " decodes back exactly");
                break;
            } catch (const InexactError& e) {
                const std::string differs = "decoding would not give the input back from byte " +
                                            std::to_string(e.firstInexact) + " on (" +
                                            std::to_string(e.inexactBytes) + " bytes differ)";
                // Written in place, the bytes are already out: say so, so
                // that nobody keeps them for a faithful encoding.
                const std::string kept = output.CanRestart()
                                             ? "nothing written"
                                             : "what was written to " +
                                                   (out == "-" ? std::string("stdout") : out) +
                                                   " is not a faithful encoding: discard it";
                // Tested before `last`, which is also true when no retry is possible: the message
                // below would otherwise claim that kContentKeyAttempts keys had been tried.
                if (!canRetry)
                    throw StreamError(differs + " under this run's ContentKey; " + kept +
                                      " (a retry may work: each run draws another key; --allow-inexact keeps "
                                      "such output)");
                if (last)
                    throw StreamError("no ContentKey worked (" + std::to_string(kContentKeyAttempts) +
                                      " tried): " + differs +
                                      " under the last; nothing written (--allow-inexact keeps such output)");
                // Everything an attempt has touched goes back together, or bytes of the failed one
                // would be counted or hashed with the next. The input goes back to `got`, not to
                // 0, because served = 0 makes `again` replay the header bytes from memory.
                input.Rewind(static_cast<int64_t>(got));
                served = 0;
                output.Restart();
                written = 0;
                tally = std::make_unique<Tally>();
            } catch (const StreamError& e) {
                // A refusal comes at the end of the stream: written in place,
                // the bytes are already out, and must not be kept.
                const ErrorCode code = e.code();
                // The bare rethrow keeps the exception as it was when the output can be taken
                // back, when nothing was written, or when the code is not one of these three.
                // Otherwise the same code is thrown again with advice to discard the output.
                if (output.CanRestart() || written == 0 ||
                    (code != ErrorCode::NotMpegAudio && code != ErrorCode::Unsupported &&
                     code != ErrorCode::Partial))
                    throw;
                throw StreamError(std::string(e.what()) + "; what was written to " +
                                      (out == "-" ? std::string("stdout") : out) +
                                      " leaves the audio in the clear: discard it",
                                  code);
            }
        }
        if (stats.inexactBytes > 0)
            st.warnings.push_back(input.name() + ": decoding will not give the input back from byte " +
                                  std::to_string(stats.firstInexact) + " on (" +
                                  std::to_string(stats.inexactBytes) + " bytes differ); kept as asked");
        if (!stats.partial.empty())
            st.warnings.push_back(input.name() + ": " + stats.partial +
                                  "; encoded as asked (--allow-partial), " + stats.coverage.Share());
        if (input.IsRegular()) output.KeepModificationTime(input.info());
        output.Commit();
        // Filled in after Commit, so a run that failed reports no sizes or frame counts.
        st.facts.inputBytes = stats.inputBytes;
        st.facts.outputBytes = written;
        tally->Finish(st.facts, stats.frames);
        st.notes.push_back(input.name() + " -> " + DisplayOut(out) + ": " + std::to_string(stats.frames) +
                           (stats.frames == 1 ? " frame" : " frames") + " enciphered, " +
                           std::to_string(stats.inputBytes) + " bytes in, " + std::to_string(written) +
                           " out, " + Seconds(start));
        st.notes.push_back(input.name() + ": " + stats.coverage.Share());
    });
}

Status DecodeFile(const std::string& in, const std::string& out, const DecodeFileOptions& options,
                  const InTree& inAt, const InTree& outAt)
{
    const KeyArg& key = options.key;
    const std::function<void(size_t)>& progress = options.progress;
    return Guarded(DisplayName(in), [&](Status& st) {
        const auto start = std::chrono::steady_clock::now();
        RefuseTerminalInput(in);
        Input input(in, 0, inAt);
        // Every refusal of the output comes before any input is read; the
        // header and key are checked before the output gets a name.
        Output output(out, options.force, &input.info(), options.namedOutput, outAt);
        int64_t read = 0, written = 0;
        const Reader file = ReaderOf(input);
        StreamTail tail;  // to tell a file cut inside its last frame
        // The header is read through this lambda too, so `read` and `tail` cover the input from
        // its first byte. The tail can follow frames in enciphered data because frame headers stay
        // in the clear.
        const Reader reader = [&](uint8_t* p, size_t size) {
            const size_t n = file(p, size);
            read += static_cast<int64_t>(n);
            tail.Add(p, n);
            if (progress && n > 0) progress(n);
            return n;
        };
        const FileHeader head = ReadFileHeader(reader);
        Wiped<CipherState> content;
        OpenFileHeader(head, key, content.value);
        Tally tally;
        // Carries on with the same reader right behind the header, under the cipher state that
        // OpenFileHeader has just filled; the two steps cannot change places.
        const int64_t frames = DecodeBody(
            content.value, reader,
            [&](const uint8_t* p, size_t n) {
                output.Write(p, n);
                tally.Output(p, n);
                // Here the output is itself the clear audio, so the census gets the same bytes as
                // the digest; EncodeFile feeds it the input instead.
                tally.Clear(p, n);
                written += static_cast<int64_t>(n);
            },
            options.window);
        // Asked only now, when the tail has seen the last byte. A negative result means no cut.
        // With strict, the throw comes before Commit; otherwise the output is kept and a warning
        // added.
        if (const int64_t at = tail.CutInsideFrame(); at >= 0) {
            const std::string ends = EndsInsideFrame(at);
            if (options.strict) throw StreamError(ends + " (--strict)", ErrorCode::CutShort);
            st.warnings.push_back(input.name() + ": " + ends);
        }
        if (input.IsRegular()) output.KeepModificationTime(input.info());
        output.Commit();
        st.facts.inputBytes = read;
        st.facts.outputBytes = written;
        tally.Finish(st.facts, frames);
        // Set after Finish on purpose: if the decoded data itself begins with a Zeph header,
        // Finish stores that inner header's version and tag, and these lines put the input's back.
        st.facts.version = head.Version();
        st.facts.hostTag = head.HostTag();
        st.notes.push_back(input.name() + " -> " + DisplayOut(out) + ": " + std::to_string(frames) +
                           " frames deciphered, " + std::to_string(read) + " bytes in, " +
                           std::to_string(written) + " out, " + Seconds(start));
    });
}

Status InfoFile(const std::string& in, const KeyArg& key, bool json, size_t window, const InTree& inAt)
{
    return Guarded(DisplayName(in), [&](Status& st) {
        Input input(in, 0, inAt);
        const InfoReport report = InspectStream(ReaderOf(input), key, window);
        // Stored files may exist with such headers: said, not refused.
        const char* const tagOf = HostTagOf(report.version);
        // Version 2 goes with "ZORA" and version 3 with "VERI", so a version-3 header tagged
        // "ZORA" is warned about.
        if (report.zeph && report.hostTag != tagOf)
            st.warnings.push_back(input.name() + ": the header's host tag '" + report.hostTag +
                                  "' is not the tag of version " + std::to_string(report.version) + " (" +
                                  tagOf + ")");
        // Byte 8 follows the 4-byte magic and the 4-byte host tag, and stands just before the
        // version.
        if (report.zeph && report.headerByte8 != 0)
            st.warnings.push_back(input.name() + ": the header's byte 8 is " +
                                  std::to_string(report.headerByte8) + ", not 0");
        st.output = FormatInfo(report, input.name(), json);
    });
}

// No file is involved, so "wrap-key" takes the file name's place in error messages. The hex line
// goes into st.output and appears only when Report prints it.
Status WrapKey(std::string_view kek)
{
    return Guarded("wrap-key", [&](Status& st) {
        Wiped<Block> b;
        WrapKek(kek, b.value);
        st.output = ToHex(b.value.data(), b.value.size());
        st.output += '\n';
    });
}

namespace {
// A Tally looks at this once, when it is constructed. EncodeFile builds a new one for each retry,
// so the switch must not change during a run.
bool g_gatherFacts = false;
}  // namespace

void GatherFileFacts(bool on)
{
    g_gatherFacts = on;
}

bool GatheringFileFacts()
{
    return g_gatherFacts;
}

// A null digest_ doubles as the "facts are off" mark that Output, Clear and Finish test first.
struct Tally::Digest {
    Sha256 sha;
};

Tally::Tally() : digest_(GatheringFileFacts() ? new Digest : nullptr) {}

Tally::~Tally()
{
    delete digest_;
}

void Tally::Output(const uint8_t* bytes, size_t count)
{
    if (digest_ == nullptr) return;
    digest_->sha.Update(bytes, count);
    // Keeps only the start of the output, for Finish to look for a header in. If head_ held 26
    // bytes, two writes of 20 would store 20 and then 6, and later ones 0, so the subtraction
    // cannot wrap.
    const size_t take = std::min(count, sizeof head_ - headGot_);
    std::memcpy(head_ + headGot_, bytes, take);
    headGot_ += take;
}

void Tally::Clear(const uint8_t* bytes, size_t count)
{
    if (digest_ != nullptr) census_.Feed(bytes, count);
}

// Call it once, after the last byte; with facts off it leaves `facts` untouched.
void Tally::Finish(FileFacts& facts, int64_t enciphered)
{
    if (digest_ == nullptr) return;
    uint8_t sum[Sha256::kSize];
    digest_->sha.Finish(sum);
    facts.sha256 = ToHex(sum, sizeof sum);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(facts.sha256.begin(), facts.sha256.end(), facts.sha256.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    // True for an encoded output, which starts with a Zeph header; decoded audio normally leaves
    // version and tag alone.
    if (const FileHeader h = FileHeaderOf(head_, headGot_); h.Complete() && h.HasMagic()) {
        facts.version = h.Version();
        facts.hostTag = h.HostTag();
    }
    census_.Finish();
    const Census& c = census_.census();
    facts.framesEnciphered = enciphered;
    // The info frame is counted apart from audioFrames, hence the extra 1: 100 audio frames, an
    // info frame and 98 enciphered give 3 clear. The floor of 0 covers a census that found fewer
    // frames than were enciphered.
    facts.framesClear = std::max<int64_t>(0, c.audioFrames + (c.infoFrame.empty() ? 0 : 1) - enciphered);
}

}  // namespace zeph::host
