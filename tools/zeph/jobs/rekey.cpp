// SPDX-License-Identifier: BSD-2-Clause
#include "rekey.h"

#include <cerrno>
#include <cstring>

#include "console.h"
#include "file_header.h"
#include "file_io.h"
#include "header/key_block.h"
#include "keys.h"
#include "platform.h"
#include "report.h"

namespace zeph::host {
namespace {

// Replaces the key block at the head of a Zeph file and makes new key strings. RekeyFile opens the
// old header with the old key, builds a new header and tries it, then copies the rest of the file
// behind it into an output that takes the file's place only at Commit; a failure before that
// leaves the file as it was. The keys and states it works with sit in this struct, wiped on return
// and on a throw alike. NewKek stands apart and reports its failures in the Status it returns.
struct RekeyScratch {
    int32_t plain[kBlockValues] = {}, check[kBlockValues] = {};
    uint8_t keyString[kKeyStringSize] = {}, hostKeys[kHostKeysSize] = {}, digits[kContentKeyDigits] = {};
    CipherState from{}, to{};
    ~RekeyScratch() { SecureWipe(this, sizeof *this); }
};

}  // namespace

Status RekeyFile(const std::string& path, const RekeyFileOptions& options, const InTree& at)
{
    const KeyArg& from = options.from;
    const KeyArg& to = options.to;
    return Guarded(path, [&](Status& st) {
        const char* const inPlace = "; rekey rewrites files in place";
        FileInfo named;
        // Asked without following links, so that a link gets a message of its own; the open below
        // would not follow it either.
        if (InfoIn(at, path, named, false) && named.kind == FileInfo::Kind::SymbolicLink)
            throw Failure(path, std::string("is a symbolic link") + inPlace + ": name the file it points to");
        // Opened without following a link or waiting for a FIFO's writer.
        Input input(path, kOpenNoFollow | kOpenNonBlocking, at);
        if (!input.IsRegular()) throw Failure(path, std::string("is not a regular file") + inPlace);
        // The name being rekeyed is itself one link: a count of 3 means 2 other links.
        const uint64_t others = input.info().links - 1;
        const std::string links = "has " + std::to_string(others) + " other link" + (others == 1 ? "" : "s");
        if (others > 0 && !options.force)
            throw Failure(path, links + ", which would keep the old key (--force rekeys this name alone)");
        const FileHeader head = ReadFileHeader([&](uint8_t* p, size_t n) { return input.Read(p, n); });
        if (!head.Complete() || !head.HasMagic()) throw Failure(path, "not a Zeph file");
        const int version = head.Version();
        if (!head.Valid()) throw Failure(path, "unknown version " + std::to_string(version));
        RekeyScratch w;
        // Each call sets up the cipher state for its key and returns the file version that goes
        // with that key.
        const int fromVersion = KekOf(from, w.from);
        const int toVersion = KekOf(to, w.to);
        st.facts.inputBytes = st.facts.outputBytes = input.info().size;
        // The version has to match before a key is tried. When the old key fails, the new one is
        // tried too, to tell a file already rekeyed from one under some unrelated key.
        if (version != fromVersion || !DecipherKeyBlock(w.from, head, w.plain)) {
            const bool done = version == toVersion && DecipherKeyBlock(w.to, head, w.plain);
            if (done && options.skipDone) {
                st.facts.skipped = true;
                st.facts.version = toVersion;
                st.notes.push_back(path + ": already under the new key; skipped");
                return;
            }
            throw Failure(
                path, done ? "already opens with the new key (--skip-existing leaves such files)"
                           : "the old key does not open it (a version-" + std::to_string(version) + " file)");
        }
        // The header the library makes for this ContentKey under the new key.
        SpellKeyBytes(w.plain, w.keyString);
        // The hex characters become their values, 'A' turning into 10, the form in which
        // MakeHeader is given the key.
        for (int i = 0; i < kKeyDigits; ++i) w.digits[i] = static_cast<uint8_t>(HexValue(w.keyString[i]));
        int32_t made[kHeaderValues] = {};
        MakeHeader(toVersion, w.digits, made, w.hostKeys, w.keyString, w.to);
        FileHeader fresh;
        // No read fills this header, so it is marked full by hand.
        fresh.got = fresh.bytes.size();
        for (int i = 0; i < kHeaderValues; ++i) fresh.bytes[i] = static_cast<uint8_t>(made[i]);
        // Kept only if it opens under the new key with the same ContentKey.
        if (!DecipherKeyBlock(w.to, fresh, w.check) || std::memcmp(w.check, w.plain, sizeof w.plain) != 0)
            throw Failure(path, "the new header does not open with the new key; the file is unchanged");

        Output output(path, true, nullptr, false, at);
        output.KeepOwnerAndMode(input);
        Tally tally;
        output.Write(fresh.bytes.data(), fresh.bytes.size());
        tally.Output(fresh.bytes.data(), fresh.bytes.size());
        uint8_t buffer[1 << 16];
        int64_t copied = static_cast<int64_t>(fresh.bytes.size());
        // ReadFileHeader has already taken the old header from input, so this loop starts at the
        // first byte after it and copies the rest as it stands. The tally sees the same bytes in
        // the same order as the output.
        for (size_t n; (n = input.Read(buffer, sizeof buffer)) > 0;) {
            output.Write(buffer, n);
            tally.Output(buffer, n);
            copied += static_cast<int64_t>(n);
        }
        // Old and new headers are equally long, so the total must match the size at opening: for
        // 1026 bytes, 26 of header and 1000 copied. A file that grew or shrank meanwhile is given
        // up before Commit.
        if (copied != input.info().size) throw Failure(path, "changed size while it was rekeyed; unchanged");
        input.Close();
        // Put in place only in exchange for the file read: a file put under
        // the name meanwhile is not replaced with this one's contents.
        output.Commit(&input.info());
        if (others > 0) st.warnings.push_back(path + ": " + links + "; the other names keep the old key");
        tally.Finish(st.facts, -1);
        // The report writes a negative count as null.
        st.facts.framesEnciphered = st.facts.framesClear = -1;  // not walked
        st.notes.push_back(path + ": version " + std::to_string(version) + " -> " +
                           std::to_string(toVersion) + ", new KeyBlock");
    });
}

Status NewKek(const std::string& path)
{
    Status st;
    // Two hex digits a byte: five bytes give the ten digits.
    uint8_t bytes[5];
    if (!SystemRandom(bytes, sizeof bytes)) {
        st.code = kExitFailure;
        st.message = "new-kek: the system's random source failed";
        return st;
    }
    std::string line = ToHex(bytes, sizeof bytes);
    line += '\n';
    SecureWipe(bytes, sizeof bytes);
    if (path == "-") {
        st.output = line;
    } else {
        try {
            RefusePlantedFolderLinks(path);
        } catch (const Failure& e) {
            // This return skips the wipe at the end, so the digits are wiped here.
            SecureWipe(line.data(), line.size());
            st.code = kExitFailure;
            st.message = e.what();
            return st;
        }
        const int fd = CreatePrivateFile(path);
        if (fd < 0) {
            st.code = kExitFailure;
            st.message = path + ": " +
                         (errno == EEXIST ? std::string("already exists; a key file is never replaced")
                                          : std::string(std::strerror(errno)));
        } else {
            // A short write counts as a failure, and success is reported only once SyncFile has
            // succeeded as well.
            const bool ok =
                WriteSome(fd, line.data(), line.size()) == static_cast<std::ptrdiff_t>(line.size()) &&
                SyncFile(fd);
            // Taken before CloseFile and RemoveFile can change errno.
            const int error = errno;
            CloseFile(fd);
            if (!ok) {
                // An incomplete key file left behind would make the next run stop at "already
                // exists".
                RemoveFile(path);
                st.code = kExitFailure;
                st.message = path + ": " + std::strerror(error);
            }
        }
    }
    SecureWipe(line.data(), line.size());
    return st;
}

}  // namespace zeph::host
