// SPDX-License-Identifier: BSD-2-Clause
#include "resume.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "console.h"
#include "file_header.h"
#include "file_io.h"
#include "keys.h"
#include "platform.h"
#include "report.h"

namespace zeph::host {
namespace {

// Reads what is left of `fd` into the report's tally (the digest of a
// skipped output).
void TallyRest(int fd, Tally& tally, int64_t& size)
{
    uint8_t buffer[1 << 16];
    for (;;) {
        const std::ptrdiff_t n = ReadSome(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        tally.Output(buffer, static_cast<size_t>(n));
        size += n;
    }
}

bool OpensWith(const FileHeader& head, const KeyArg& key)
{
    Wiped<CipherState> content;
    return OpenKeyBlock(head, key, content.value) == KeyFit::Opens;
}

// Whether the content of `a` is older than that of `b`.
bool Older(const FileInfo& a, const FileInfo& b)
{
    return a.modifiedSeconds != b.modifiedSeconds ? a.modifiedSeconds < b.modifiedSeconds
                                                  : a.modifiedNanoseconds < b.modifiedNanoseconds;
}

// Reads exactly `size` bytes.
bool ReadExactly(int fd, uint8_t* out, size_t size)
{
    while (size > 0) {
        const std::ptrdiff_t n = ReadSome(fd, out, size);
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Whether the Zeph file read from `zeph`, deciphered with `key` by decode's
// own walk, gives exactly the bytes of `clear`, to its end.
bool DecodesTo(int zeph, int clear, const KeyArg& key, size_t window)
{
    bool same = true;
    std::vector<uint8_t> expected;
    try {
        DecodeStream(
            [&](uint8_t* p, size_t size) {
                const std::ptrdiff_t n = ReadSome(zeph, p, size);
                if (n < 0) throw StreamError(std::strerror(errno));
                return static_cast<size_t>(n);
            },
            [&](const uint8_t* p, size_t n) {
                if (!same) return;
                expected.resize(n);
                same = ReadExactly(clear, expected.data(), n) && std::memcmp(expected.data(), p, n) == 0;
            },
            key, window);
    } catch (const std::exception&) {
        return false;  // not a Zeph file, another key, a read that failed
    }
    uint8_t more = 0;
    return same && ReadSome(clear, &more, 1) == 0;
}

// Opens `path` (under the tree `at`, if any) for reading as the file
// `expected`; -1 if it is not that. An output's name is not followed (a
// link there is no output of ours); an input's is, as the job itself
// follows it, but not under a tree, as the job does not either.
int OpenAs(const std::string& path, const InTree& at, const FileInfo& expected, bool output)
{
    int fd = -1;
    try {
        fd = OpenForReadingIn(at, path, (output ? kOpenNoFollow : 0) | kOpenNonBlocking);
    } catch (const Failure&) {
        return -1;  // a folder of the tree replaced: the job itself refuses it
    }
    FileInfo opened;
    if (fd >= 0 && (!InfoOf(fd, opened) || !opened.SameFile(expected))) {
        CloseFile(fd);
        return -1;
    }
    return fd;
}

// ExistingOutput with its files reached through the job's trees; throws
// Failure, before any file is open, for a folder of a tree replaced by a
// symbolic link.
bool Examined(const Job& job, Naming naming, const KeyArg& key, const ExistingCheck& check, Status& st)
{
    FileInfo out;
    if (!InfoIn(job.outAt, job.out, out, false)) return false;
    FileInfo in;
    const bool sized = job.in != "-" && InfoIn(job.inAt, job.in, in) && in.IsRegular();
    auto refuse = [&](const std::string& why) {
        if (check.force) return false;
        st.code = kExitFailure;
        st.message = job.out + ": " + why + " (use --force to replace it)";
        return true;
    };
    if (!out.IsRegular()) return refuse("exists and is not a regular file");
    // Planted by someone else in a shared folder, it is no output of ours,
    // whatever it holds.
    if (!out.ownedByUser) return refuse("exists and belongs to another user");
    // Opened without following a link and checked to be the file examined.
    const int fd = OpenForReadingIn(job.outAt, job.out, kOpenNoFollow | kOpenNonBlocking);
    FileInfo opened;
    if (fd < 0 || !InfoOf(fd, opened) || !opened.SameFile(out)) {
        if (fd >= 0) CloseFile(fd);
        return refuse("changed while it was examined");
    }
    const FileHeader head = ReadFileHeader([fd](uint8_t* p, size_t n) {
        const std::ptrdiff_t got = ReadSome(fd, p, n);
        return got > 0 ? static_cast<size_t>(got) : size_t{0};
    });
    const size_t got = head.got;
    // Enciphering keeps the stream's length: a Zeph file is its input and
    // the header. The size tells a file cut short (a copy that stopped
    // halfway) from a complete one, whose header alone would pass. An
    // output takes its input's modification time (rekey leaves a later
    // one): one older than its input was made before the input changed.
    const int64_t header = static_cast<int64_t>(kFileHeaderSize);
    const bool older = sized && Older(opened, in);
    bool complete = false;
    std::string why;
    if (naming == Naming::Encode) {
        const bool zeph = head.Complete() && head.HasMagic();
        const bool ours = zeph && OpensWith(head, key);
        complete = ours && !older && sized && out.size == in.size + header;
        why = !zeph   ? "exists and is not a Zeph file"
              : !ours ? "exists and was made under another key"
              : older ? "exists and is older than its input"
                      : "exists and is not the size its input encodes to";
    } else {
        complete = !older && sized && out.size == in.size - header;
        why =
            older ? "exists and is older than its input" : "exists and is not the size its input decodes to";
    }
    if (complete && check.verify) {
        // Deciphered in full and compared: the one way to know what a file
        // of the right size and age holds.
        const bool encode = naming == Naming::Encode;
        const int zeph =
            encode ? OpenAs(job.out, job.outAt, opened, true) : OpenAs(job.in, job.inAt, in, false);
        const int clear =
            encode ? OpenAs(job.in, job.inAt, in, false) : OpenAs(job.out, job.outAt, opened, true);
        complete = zeph >= 0 && clear >= 0 && DecodesTo(zeph, clear, key, check.window);
        if (zeph >= 0) CloseFile(zeph);
        if (clear >= 0) CloseFile(clear);
        why = encode ? "exists and does not decode to its input"
                     : "exists and is not what its input decodes to";
    }
    if (!complete) {
        CloseFile(fd);
        return refuse(why);
    }
    st.facts.skipped = true;
    st.notes.push_back(job.in + ": " + job.out + " is already complete; skipped");
    st.facts.inputBytes = in.size;
    if (Reporting()) {
        Tally tally;
        int64_t size = static_cast<int64_t>(got);
        tally.Output(head.bytes.data(), got);
        TallyRest(fd, tally, size);
        tally.Finish(st.facts, -1);
        st.facts.outputBytes = size;
        st.facts.framesEnciphered = st.facts.framesClear = -1;  // not walked again
        if (naming == Naming::Decode) {
            uint8_t inHead[kFileHeaderSize];
            const int ifd = OpenAs(job.in, job.inAt, in, false);
            if (ifd >= 0 &&
                ReadSome(ifd, inHead, sizeof inHead) == static_cast<std::ptrdiff_t>(sizeof inHead)) {
                const FileHeader h = FileHeaderOf(inHead, sizeof inHead);
                st.facts.version = h.Version();
                st.facts.hostTag = h.HostTag();
            }
            if (ifd >= 0) CloseFile(ifd);
        }
    }
    CloseFile(fd);
    return true;
}

}  // namespace

bool ExistingOutput(const Job& job, Naming naming, const KeyArg& key, const ExistingCheck& check, Status& st)
{
    if (job.out.empty() || job.out == "-") return false;
    try {
        return Examined(job, naming, key, check, st);
    } catch (const Failure& e) {
        st.code = kExitFailure;
        st.message = e.what();
        return true;
    }
}

}  // namespace zeph::host
