// SPDX-License-Identifier: BSD-2-Clause
// The zeph program end to end on real files: what it writes is the FileHeader
// and exactly what the whole-stream host makes under that header's
// ContentKey, it decodes back byte for byte, and every bad input or failing
// output gives one clear message, its exit code and no output.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cipher/twofish.h"
#include "header/key_block.h"
#include "mpeg/encipher.h"
#include "mpg123_frames.h"
#include "support/fixture_list.h"
#include "support/hostile_streams.h"
#include "support/keyed.h"
#include "support/reference_host.h"
#include "support/run_program.h"
#include "support/scratch.h"
#include "support/test_keys.h"
#include "support/test_util.h"

namespace zeph::test {
namespace {

using test::KeyedBy;

// Differs from kKek in the last digit only. It is well formed, so a test that uses it gets past
// the option checks (exit code 2) and reaches the check against the file's header.
const std::string kOtherKek = "5EC0DE7A12";

RunOptions WithInput(std::string input)
{
    RunOptions o;
    o.input = std::move(input);
    return o;
}
RunOptions WithFileSizeLimit(long bytes)
{
    RunOptions o;
    o.fileSizeLimit = bytes;
    return o;
}

// The ten characters that a KeyBlock's five key bytes spell.
std::string KeyOf(const int32_t block[16])
{
    // Only the first kKeyDigits characters are returned; whatever else the buffer holds is left
    // out of the key.
    uint8_t ks[kKeyStringSize] = {};
    SpellKeyBytes(block, ks);
    return std::string(ks, ks + kKeyDigits);
}

// The key-encryption key a WrappedKeyBlock carries, unwrapped here with the
// build's MasterKey independently of the program.
std::string UnwrapHere(const std::string& wrappedHex)
{
    const std::vector<uint8_t> w = Hex(wrappedHex);
    int32_t block[16], plain[16];
    // The cipher takes one byte per int32_t, so every element is in 0..255. at() throws when the
    // hex text gives fewer than 16 bytes, which fails the test instead of reading past the end.
    for (int i = 0; i < 16; ++i) block[i] = w.at(static_cast<size_t>(i));
    // No check of the padding is possible here: the other eleven bytes of a wrapped block are
    // random, unlike the zeros that Expected() looks for in a file's header. A wrong result shows
    // only when the key is compared or used.
    DecryptBlock(KeyedBy(ZEPH_TEST_MASTER_KEY), 16, block, plain);
    return KeyOf(plain);
}

// What the file must be: its own header, then the whole-stream host's output
// under the ContentKey that header carries for `kek`.
Bytes Expected(const Bytes& clear, const Bytes& zeph, const std::string& kek)
{
    // The offsets below need the whole header: bytes 0 to 9 hold the tags and the version, bytes
    // 10 to 25 the enciphered ContentKey block.
    if (zeph.size() < 26) return {};
    int32_t field[16], plain[16];
    for (int i = 0; i < 16; ++i) field[i] = zeph[10 + static_cast<size_t>(i)];
    DecryptBlock(KeyedBy(kek), 16, field, plain);
    // Of the 16 deciphered bytes the first eleven must be zero, which leaves five for the
    // ContentKey. A wrong `kek` practically never gives eleven zeros, so this is what tells a
    // right key from a wrong one. The empty result then fails the caller's comparison with a real
    // file.
    for (int i = 0; i < 11; ++i)
        if (plain[i] != 0) return {};
    const CipherState content = KeyedBy(KeyOf(plain));
    std::vector<int32_t> v(clear.begin(), clear.end());
    // The host works on v in place, with the clear stream widened to one value per int32_t. The
    // whole stream is in memory at once here, so a difference from the program's output points at
    // the way the program cuts the stream into windows, or at its cipher set-up.
    RunWholeStreamHost(v, [&](int32_t* p, int32_t n) { return EncipherFrames(content, p, n); });
    // The header is copied from the file under test because each encode draws a fresh ContentKey,
    // so its 16 enciphered bytes cannot be foretold. Only the body is computed independently; a
    // caller that cares about the tags and the version checks them itself.
    Bytes out(zeph.begin(), zeph.begin() + 26);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// The positions that differ between the clear and the enciphered stream lie
// in the block regions of frames libmpg123 parses, and every Layer III frame
// the rules confirm is changed there.
void ExpectOnlyParsedBlockRegions(const std::string& path, const Bytes& clear, const Bytes& stream)
{
    // The loops below index both buffers with the same positions, so unequal sizes must end the
    // check here.
    ASSERT_EQ(clear.size(), stream.size());
    std::vector<int> region(clear.size(), 0);  // 1: in a block region
    const size_t n = clear.size();
    int handled = 0, changed = 0;
    for (const oracle::Frame& f : oracle::ListFrames(path)) {
        // Frames of other layers leave their bytes at 0 in `region`, so any change inside them
        // fails the last loop.
        if (f.layer != 3) continue;
        const size_t end = static_cast<size_t>(f.offset + f.length);
        // A frame is confirmed when it ends exactly at the end of the stream or when a sync
        // follows it: 0xFF, then a byte with its top three bits set, such as 0xFB (0xFB & 0xE0 is
        // 0xE0). A single byte after the frame is not enough, and end + 1 < n also guards the two
        // reads. An unconfirmed frame may be changed but does not have to be.
        const bool confirmed =
            end == n || (end + 1 < n && clear[end] == 0xFF && (clear[end + 1] & 0xE0) == 0xE0);
        // Blocks are 16 bytes and start 6 bytes into the frame. Two of them end at 6 + 32 = 38, so
        // a frame of 38 bytes just holds two and a shorter one gets one. Five blocks, for version
        // 10, cover bytes 6 to 85.
        const int blocks = f.length < 38 ? 1 : (f.version == 10 ? 5 : 2);
        const size_t from = static_cast<size_t>(f.offset) + 6, to = from + 16 * static_cast<size_t>(blocks);
        // The region is cut at n because the last frame of a truncated file can reach past the end
        // of the data.
        for (size_t i = from; i < to && i < n; ++i) region[i] = 1;
        if (!confirmed) continue;
        ++handled;
        if (!std::equal(clear.begin() + static_cast<long>(from), clear.begin() + static_cast<long>(to),
                        stream.begin() + static_cast<long>(from)))
            ++changed;
    }
    // This is one half of the claim: each confirmed frame has at least one changed byte in its
    // blocks. The loop below is the other half: nothing outside the blocks changed.
    EXPECT_EQ(changed, handled);
    for (size_t i = 0; i < n; ++i)
        if (clear[i] != stream[i]) {
            // ASSERT stops at the first stray byte, so a stream that went wrong early gives one
            // message and not one for each byte after it.
            ASSERT_EQ(region[i], 1) << "changed outside a block region at " << i;
        }
}

// Returns the hex text without its newline. The exit code is checked with EXPECT because gtest's
// ASSERT macros return nothing and so cannot be used in a function that returns a value. Each call
// gives different text for the same key.
std::string WrapKey(const std::string& kek)
{
    const Ran r = RunProgram({"wrap-key", "--kek", kek});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

// Runs the test once for each entry of kFixtureFiles. An entry gives the file name, whether it
// holds Layer III frames, and the refusal text expected when it does not.
class EveryFixture : public ::testing::TestWithParam<FixtureFile> {};

// A file without Layer III must be refused with its own message. Any other file goes through
// encode and decode once per header version and window size; the encoded file is compared with
// Expected() and the decoded one with the input.
TEST_P(EveryFixture, EncodesLikeTheWholeStreamHostAndDecodesBack)
{
    const char* file = GetParam().file;
    if (!fs::exists(kFixtures + "/" + file))
        GTEST_SKIP() << "ffmpeg-l3 is made only where ffmpeg has libmp3lame";
    if (!GetParam().layer3) {
        // Nothing the program could encipher: it refuses and writes nothing.
        TempDir d;
        const Ran r = RunProgram({"encode", kFixtures + "/" + file, "-o", d / "x.zeph", "--kek", kKek});
        EXPECT_NE(r.code, 0);
        EXPECT_EQ(r.err, "zeph: " + kFixtures + "/" + file + ": " + GetParam().refusal + "\n");
        EXPECT_FALSE(fs::exists(d / "x.zeph"));
        return;
    }
    const std::string wrapped = WrapKey(kKek);
    struct Version {
        std::vector<std::string> key;
        const char* tag;
        int number;
    };
    // Both entries lead to the same key-encryption key: version 2 is given it directly, version 3
    // in wrapped form. `tag` is expected in bytes 4 to 7 of the header and `number` in byte 9.
    const Version versions[] = {{{"--kek", kKek}, "ZORA", 2}, {{"--wrapped-key", wrapped}, "VERI", 3}};
    {
        const std::string path = kFixtures + "/" + file;
        const Bytes clear = Read(path);
        // A tiny window through the program too, on the files with tags,
        // junk and a cut-off end (the walker itself is tested in-process).
        const bool tricky = std::string(file).find("id3v2") != std::string::npos ||
                            std::string(file).find("junk") != std::string::npos ||
                            std::string(file).find("truncated") != std::string::npos;
        // An empty string means that ZEPH_WINDOW is not set, so the program uses its own window
        // size. A tricky file thus gets four rounds (two versions by two windows), any other file
        // two.
        std::vector<std::string> windows = {""};
        if (tricky) windows.push_back("7");
        for (const Version& v : versions)
            for (const std::string& window : windows) {
                SCOPED_TRACE(std::string(file) + " version " + std::to_string(v.number) + " window " +
                             window);
                // Each round needs its own folder: x.zeph from the round before would make encode
                // refuse, as --force is not given.
                TempDir d;
                RunOptions opt;
                if (!window.empty()) opt.env = {"ZEPH_WINDOW=" + window};
                std::vector<std::string> args = {"encode", path, "-o", d / "x.zeph"};
                args.insert(args.end(), v.key.begin(), v.key.end());
                Ran r = RunProgram(args, opt);
                ASSERT_EQ(r.code, 0) << r.err;
                EXPECT_EQ(r.err, "");
                const Bytes zeph = Read(d / "x.zeph");
                ASSERT_EQ(zeph.size(), clear.size() + 26);
                // Ten bytes are compared: "ZEPH", the four-letter tag, a zero byte and the
                // version. The zero is built with std::string(1, '\0') because a "\0" literal
                // would add nothing to the string.
                EXPECT_EQ(Str(Bytes(zeph.begin(), zeph.begin() + 10)),
                          std::string("ZEPH") + v.tag + std::string(1, '\0') + char(v.number));
                // Version 3 is checked with the key that UnwrapHere() gets from the wrapped text,
                // so a fault in the program's own unwrapping cannot hide behind itself.
                EXPECT_TRUE(zeph == Expected(clear, zeph, v.number == 2 ? kKek : UnwrapHere(wrapped)));
                if (window.empty() && v.number == 2)
                    ExpectOnlyParsedBlockRegions(path, clear, Bytes(zeph.begin() + 26, zeph.end()));

                args = {"decode", d / "x.zeph", "-o", d / "back.mp3"};
                args.insert(args.end(), v.key.begin(), v.key.end());
                r = RunProgram(args, opt);
                ASSERT_EQ(r.code, 0) << r.err;
                EXPECT_TRUE(Read(d / "back.mp3") == clear);
            }
    }
}

// gtest allows only letters, digits and underscores in these names, and they must be unique.
// "mpeg1-l3-cbr128.mp3" becomes "mpeg1_l3_cbr128". Two fixtures that differ only in their ending
// or in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Cli, EveryFixture, ::testing::ValuesIn(kFixtureFiles), [](const auto& param) {
    std::string name = param.param.file;
    name = name.substr(0, name.find('.'));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

TEST(Cli, FiltersStandardInputToStandardOutput)
{
    const Bytes clear = Read(kFixtures + "/mpeg1-l3-id3v2.mp3");
    // With "-" as input and no -o, the result goes to standard output. Standard error is kept
    // apart from it, so e.out is the bare Zeph file and can be fed to decode as it is.
    const Ran e = RunProgram({"encode", "-", "--kek", kKek}, WithInput(Str(clear)));
    ASSERT_EQ(e.code, 0) << e.err;
    EXPECT_TRUE(FromStr(e.out) == Expected(clear, FromStr(e.out), kKek));
    const Ran d = RunProgram({"decode", "-", "--kek", kKek}, WithInput(e.out));
    ASSERT_EQ(d.code, 0) << d.err;
    EXPECT_TRUE(FromStr(d.out) == clear);

    TempDir t;
    Write(t / "x.zeph", FromStr(e.out));
    const Ran d2 = RunProgram({"decode", t / "x.zeph", "-o", "-", "--kek", kKek});
    EXPECT_TRUE(FromStr(d2.out) == clear);

    // Hex digits in either case name the same key; the tag is reported in
    // the Zeph file too.
    std::string lower = kKek;
    // tolower is defined only for values that fit an unsigned char (and EOF), hence the inner
    // cast. The key becomes "5ec0de7a11".
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Ran e2 = RunProgram({"encode", "-", "--kek", lower}, WithInput(Str(clear)));
    ASSERT_EQ(e2.code, 0) << e2.err;
    const Ran d3 = RunProgram({"decode", "-", "--kek", kKek}, WithInput(e2.out));
    EXPECT_TRUE(FromStr(d3.out) == clear);
    const Ran i = RunProgram({"info", "-", "--json"}, WithInput(e2.out));
    // info is given no key here, so the tag size has to be readable from the Zeph file itself. The
    // comma in the pattern keeps a longer number that starts with 258 from matching.
    EXPECT_NE(i.out.find("\"id3v2TagSize\":258,"), std::string::npos) << i.out;
}

TEST(Cli, NamesOutputsAndEncodesInWorkerProcesses)
{
    TempDir d;
    fs::create_directory(d / "in");
    fs::create_directory(d / "out");
    // The names cover the three cases of the naming rule: a lower-case .mp3 is replaced by .zeph,
    // while "B.MP3" and the bare "c" keep their whole name and get .zeph added.
    const std::vector<std::pair<std::string, std::string>> files = {{"a.mp3", "mpeg1-l3-cbr128.mp3"},
                                                                    {"B.MP3", "mpeg2-l3-24k.mp3"},
                                                                    {"c", "mpeg25-l3-8k.mp3"},
                                                                    {"d.mp3", "mpeg1-l3-vbr.mp3"},
                                                                    {"e.mp3", "mpeg1-l3-crc.mp3"}};
    std::vector<std::string> args = {"encode"};
    for (const auto& [name, fixture] : files) {
        fs::copy_file(kFixtures + "/" + fixture, d / ("in/" + name));
        args.push_back(d / ("in/" + name));
    }
    args.insert(args.end(), {"-d", d / "out", "--jobs", "3", "--kek", kKek});
    const Ran r = RunProgram(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress when stderr is not a terminal";
    const std::map<std::string, uintmax_t> names = Listing(d.path() / "out");
    std::vector<std::string> got;
    for (const auto& [name, size] : names) got.push_back(name);
    // Listing returns a map, so the names come in byte order whatever order the workers finished
    // in, and upper-case "B" sorts before "a".
    EXPECT_EQ(got, (std::vector<std::string>{"B.MP3.zeph", "a.zeph", "c.zeph", "d.zeph", "e.zeph"}));

    // Default decode names: .zeph taken off (and .mp3 put back where that
    // leaves no ending: c.zeph is what c.mp3 would have become).
    const std::pair<std::string, std::string> decoded[] = {{"a.zeph", "a.mp3"},
                                                           {"B.MP3.zeph", "B.MP3"},
                                                           {"c.zeph", "c.mp3"},
                                                           {"d.zeph", "d.mp3"},
                                                           {"e.zeph", "e.mp3"}};
    // decoded[i] belongs to files[i], so the two tables must be kept in the same order. Each
    // decode writes beside its input, in the "out" folder.
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& [zeph, clear] = decoded[i];
        const Ran dec = RunProgram({"decode", d / ("out/" + zeph), "--kek", kKek});
        ASSERT_EQ(dec.code, 0) << dec.err;
        EXPECT_TRUE(Read(d / ("out/" + clear)) == Read(kFixtures + "/" + files[i].second)) << clear;
    }
    // Without -d, beside the input.
    const Ran beside = RunProgram({"encode", d / "in/a.mp3", d / "in/c", "--kek", kKek});
    ASSERT_EQ(beside.code, 0) << beside.err;
    EXPECT_TRUE(fs::exists(d / "in/a.zeph"));
    EXPECT_TRUE(fs::exists(d / "in/c.zeph"));
}

// "f<i><ext>", built by appending: GCC 12 at -O3 warns falsely
// (-Wrestrict) on a literal + temporary string.
std::string NumberedName(int i, const char* ext)
{
    std::string s = "f";
    s += std::to_string(i);
    s += ext;
    return s;
}

TEST(Cli, WorkersReportEachFailureAndFinishTheRest)
{
    TempDir d;
    std::vector<std::string> args = {"encode"};
    for (int i = 0; i < 6; ++i) {
        const std::string name = d / NumberedName(i, ".mp3");
        // File 2 is never created but is still passed as an operand. It counts in the total, which
        // gives "1 of 6 files failed, 5 done".
        if (i != 2) fs::copy_file(kFixtures + "/sample.mp3", name);
        args.push_back(name);
    }
    args.insert(args.end(), {"--jobs", "4", "--kek", kKek});
    const Ran r = RunProgram(args);
    EXPECT_EQ(r.code, 1);
    const std::string missing = d / "f2.mp3";
    // The whole of standard error is compared: one line for the failure and one summary line at
    // the end, with nothing about the five files that worked.
    EXPECT_EQ(r.err, "zeph: " + missing + ": No such file or directory\nzeph: 1 of 6 files failed, 5 done\n");
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fs::exists(d / NumberedName(i, ".zeph")), i != 2) << i;
}

// A process killed in the middle of its output leaves no file behind: the
// unnamed output has no name until it is complete; the visible temporary
// file (ZEPH_NO_TMPFILE=1 forces that road) is removed on the signals that
// can be caught.
TEST(Cli, KilledMidwayLeavesNothing)
{
    struct Case {
        bool visibleTemp;
        int sig;
    };
    for (const Case c : {Case{false, SIGKILL}, Case{false, SIGTERM}, Case{true, SIGTERM}, Case{true, SIGINT},
                         Case{true, SIGHUP}}) {
        SCOPED_TRACE(std::string(c.visibleTemp ? "visible" : "unnamed") + " temporary file, signal " +
                     std::to_string(c.sig));
        TempDir d;
        // The test keeps the writing end of this pipe open until the child is dead. The encoder
        // never sees the end of its input, so it cannot finish before the signal arrives.
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            // Set after the fork, so only the child's environment changes and later cases are not
            // affected.
            if (c.visibleTemp) setenv("ZEPH_NO_TMPFILE", "1", 1);
            const std::string out = d / "x.zeph", kek = kKek;
            execl(ZEPH_CLI, ZEPH_CLI, "encode", "-", "-o", out.c_str(), "--kek", kek.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. Without it the child would go on running the test as
            // a second copy; _exit also skips the exit handlers and buffered output inherited from
            // the parent.
            _exit(127);
        }
        // The child is then the only reader, so if it dies early the writes below break instead of
        // blocking on a full pipe.
        close(in[0]);
        // The sample has 33017 bytes (its Zeph file of 33043 less the 26-byte header), so 80
        // copies make about 2.6 MB.
        const Bytes sample = Read(kFixtures + "/sample.mp3");
        // More than one window, so that some output has been written.
        for (int i = 0; i < 80; ++i)
            ASSERT_EQ(write(in[1], sample.data(), sample.size()), static_cast<ssize_t>(sample.size()));
        // Wait (without a deadline) until the output holds data.
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        // The child's open files are read from /proc, since an unnamed file cannot be found by
        // listing the folder. Its link there still starts with the folder's path, and stat on the
        // fd entry reaches the open file itself, so its size can be seen.
        for (bool written = false; !written;) {
            for (const auto& e : fs::directory_iterator(fds)) {
                std::error_code ec;
                const std::string target = fs::read_symlink(e.path(), ec).string();
                struct stat st {};
                if (target.rfind(d.path().string(), 0) == 0 && stat(e.path().c_str(), &st) == 0 &&
                    st.st_size > 0)
                    written = true;
            }
            int early = 0;
            // If the child has already ended, no output will ever grow and the loop would not
            // stop; WNOHANG asks without waiting.
            if (!written && waitpid(pid, &early, WNOHANG) == pid)
                FAIL() << "the program ended before it was killed";
            if (!written) usleep(1000);
        }
        // Shows that the intended road was taken before the kill: one entry for a visible
        // temporary file, none for an unnamed one.
        EXPECT_EQ(Listing(d.path()).size(), c.visibleTemp ? 1u : 0u);
        kill(pid, c.sig);
        int status = 0;
        waitpid(pid, &status, 0);
        // Closed only after waitpid. Closing it earlier would signal the end of the input and let
        // the encoder complete its output.
        close(in[1]);
        // The child must be seen to die from the signal itself, also where it first removes its
        // temporary file; an ordinary exit code would not do.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig);
        EXPECT_TRUE(Listing(d.path()).empty());
    }
}

// Where there are no unnamed files: the same outcomes through a visible
// temporary file, which never outlives the command.
TEST(Cli, VisibleTemporaryFileRoad)
{
    TempDir d;
    const std::string sample = kFixtures + "/sample.mp3";
    RunOptions visible;
    visible.env = {"ZEPH_NO_TMPFILE=1"};
    Ran r = RunProgram({"encode", sample, "-o", d / "x.zeph", "--kek", kKek}, visible);
    ASSERT_EQ(r.code, 0) << r.err;
    const Bytes first = Read(d / "x.zeph");
    r = RunProgram({"encode", sample, "-o", d / "x.zeph", "--kek", kKek}, visible);
    // Without --force the existing x.zeph is refused, and the next line checks that its bytes were
    // not touched.
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Read(d / "x.zeph") == first);
    r = RunProgram({"encode", sample, "-o", d / "x.zeph", "--kek", kKek, "--force"}, visible);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Read(d / "x.zeph") == first) << "a fresh ContentKey";
    RunOptions limited = visible;
    limited.fileSizeLimit = 10000;
    r = RunProgram({"encode", sample, "-o", d / "y.zeph", "--kek", kKek}, limited);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: " + d / "y.zeph" + ": File too large\n");
    // Taken before the decode below adds x.mp3. Only x.zeph may be there: neither the failed
    // y.zeph nor a temporary file.
    std::vector<std::string> names;
    for (const auto& [name, size] : Listing(d.path())) names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"x.zeph"});
    r = RunProgram({"decode", d / "x.zeph", "--kek", kKek}, visible);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Read(d / "x.mp3") == Read(sample));
}

// Builds the 10-byte header of an ID3v2 tag. The size is spread over four bytes of seven bits each
// and leaves out the header itself: 1000 is 7 * 128 + 104 and gives 0, 0, 7, 0x68. The whole tag
// then takes 1010 bytes, the number the error messages show. Sizes must fit in 28 bits.
Bytes Id3Header(uint32_t size)
{
    return {0x49,
            0x44,
            0x33,
            3,
            0,
            0,
            static_cast<uint8_t>(size >> 21 & 0x7F),
            static_cast<uint8_t>(size >> 14 & 0x7F),
            static_cast<uint8_t>(size >> 7 & 0x7F),
            static_cast<uint8_t>(size & 0x7F)};
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Written in place (standard output here), a decode that fails late leaves
// all that came before the failure, as the one-thread walk writes it. With
// three or more CPUs a stage thread deciphers and writes; it must not drop
// what it still holds when the walk fails. A tag at the stream's start that
// runs past the end fails only there, after the tags before it.
TEST(Cli, DecodeWrittenInPlaceKeepsAllBeforeALateFailure)
{
    const Ran e = RunProgram({"encode", kFixtures + "/sample.mp3", "-c", "--kek", kKek});
    ASSERT_EQ(e.code, 0) << e.err;
    // A complete tag of 6 MiB plus its 10-byte header. Tags pass through decode unchanged, so
    // these same bytes are both the input and the expected output.
    const Bytes before = Cat(Id3Header(6 << 20), Bytes(6 << 20, 0x11));
    TempDir d;
    // The first 26 bytes of the real encode supply a header that opens with kKek. After it come
    // the complete tag and then one that declares 1010 bytes but has only 110.
    Write(d / "late.zeph",
          Cat(Cat(FromStr(e.out.substr(0, 26)), before), Cat(Id3Header(1000), Bytes(100, 0))));
    // Two runs give thread timing two chances to differ; the result must be the same in both.
    for (int run = 0; run < 2; ++run) {
        const Ran r = RunProgram({"decode", d / "late.zeph", "-o", "-", "--kek", kKek});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err,
                  "zeph: " + d / "late.zeph" + ": ID3v2 tag size 1010 runs past the end of the file\n");
        EXPECT_TRUE(FromStr(r.out) == before) << r.out.size() << " bytes written of " << before.size();
    }
}

TEST(Cli, WriteFailuresAreReportedAndLeaveNothing)
{
    TempDir d;
    const std::string sample = kFixtures + "/sample.mp3";
    ASSERT_EQ(RunProgram({"encode", sample, "-o", d / "s.zeph", "--kek", kKek}).code, 0);
    const auto before = Listing(d.path());

    // A full disk, written in place: the device stays a device.
    Ran r = RunProgram({"encode", sample, "-o", "/dev/full", "--kek", kKek});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: /dev/full: No space left on device\n");
    struct stat st {};
    // The output was opened in place, so the path must still be a character device and not a
    // regular file put there under its name.
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A file size limit: the temporary file goes, nothing appears.
    r = RunProgram({"encode", sample, "-o", d / "x.zeph", "--kek", kKek}, WithFileSizeLimit(10000));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: " + d / "x.zeph" + ": File too large\n");
    EXPECT_EQ(Listing(d.path()), before);

    // What the commands print is lost on a full device: a failure too.
    RunOptions full;
    // Writes to /dev/full fail with "No space left on device". Small outputs may sit in a buffer
    // until the end, so the program has to notice a failure at its last flush too.
    full.stdoutFile = "/dev/full";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"info", sample},
                                               {"info", sample, "--json"},
                                               {"wrap-key", "--kek", kKek},
                                               {"decode", "-", "--kek", kKek}}) {
        RunOptions o = full;
        // Only decode reads standard input in this list, so only it is fed the Zeph file made at
        // the start.
        if (args[0] == "decode") o.input = Str(Read(d / "s.zeph"));
        r = RunProgram(args, o);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_EQ(r.err, "zeph: stdout: No space left on device\n") << args[0];
    }

    // A device as output needs no --force and is not replaced.
    r = RunProgram({"encode", sample, "-o", "/dev/null", "--kek", kKek});
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A folder no one may create files in, even root: sysfs.
TEST(Cli, UnwritableFolderIsReported)
{
    if (!fs::is_directory("/sys/kernel")) GTEST_SKIP() << "no /sys";
    const Ran r = RunProgram({"encode", kFixtures + "/sample.mp3", "-d", "/sys/kernel", "--kek", kKek});
    EXPECT_EQ(r.code, 1);
    // Mounted read-write (as here) or read-only (in many containers).
    const std::string prefix = "zeph: /sys/kernel/sample.zeph: cannot create a file in /sys/kernel: ";
    EXPECT_TRUE(r.err == prefix + "Permission denied\n" || r.err == prefix + "Read-only file system\n")
        << r.err;
}

// What a terminal on standard error shows while `zeph` runs there.
std::string OnTerminal(const std::vector<std::string>& args)
{
    const Ran r = OnTerminalTyping(args, "", false);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.err;
}

TEST(Cli, ProgressOnlyOnATerminal)
{
    TempDir d;
    const std::string sample = kFixtures + "/sample.mp3";
    const std::string shown = OnTerminal({"encode", sample, "-o", d / "a.zeph", "--kek", kKek});
    // The sample is about 0.03 MiB and so rounds to 0.0. Only this part of the line is searched
    // for, because the speed after it differs from run to run.
    EXPECT_NE(shown.find(sample + ": 0.0 of 0.0 MiB (100%), "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" MiB/s"), std::string::npos) << shown;
    EXPECT_EQ(OnTerminal({"encode", sample, "-o", d / "b.zeph", "--kek", kKek, "--quiet"}), "");
    // Several workers report to one line.
    fs::copy_file(sample, d / "p.mp3");
    fs::copy_file(sample, d / "q.mp3");
    const std::string jobs = OnTerminal({"encode", d / "p.mp3", d / "q.mp3", "--kek", kKek, "--jobs", "2"});
    EXPECT_NE(jobs.find("2 of 2 files done: "), std::string::npos) << jobs;
}

TEST(Cli, ForceReplacesAnExistingOutput)
{
    TempDir d;
    const std::string sample = kFixtures + "/sample.mp3";
    Write(d / "x.zeph", FromStr("old"));
    Ran r = RunProgram({"encode", sample, "-o", d / "x.zeph", "--kek", kKek});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(Str(Read(d / "x.zeph")), "old");
    r = RunProgram({"encode", sample, "-o", d / "x.zeph", "--kek", kKek, "--force"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = RunProgram({"decode", d / "x.zeph", "--kek", kKek});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Read(d / "x.mp3") == Read(sample));
    // The two files are x.zeph and the x.mp3 just decoded from it.
    EXPECT_EQ(Listing(d.path()).size(), 2u) << "no temporary file left";
}

TEST(Cli, RefusesOutputThatWouldNotDecodeBackUnlessAllowed)
{
    // Dense enough that some false sync is fooled under nearly any
    // ContentKey: each of its 48000 looks ahead into enciphered values. The
    // keys are seeded, as encode tries 8 of them (exactness_test.cpp).
    TempDir d;
    Write(d / "in.mp3", InexactStream(8000, 11));
    const auto before = Listing(d.path());
    RunOptions seeded;
    seeded.env = {"ZEPH_RANDOM_SEED=1"};
    Ran r =
        RunProgram({"encode", d / "in.mp3", "-o", d / "x.zeph", "--kek", kKek, "--allow-partial"}, seeded);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(
        r.err.find("zeph: " + d / "in.mp3" +
                   ": no ContentKey worked (8 tried): decoding would not give the input back from byte "),
        std::string::npos)
        << r.err;
    EXPECT_EQ(Listing(d.path()), before);

    r = RunProgram(
        {"encode", d / "in.mp3", "-o", d / "x.zeph", "--kek", kKek, "--allow-partial", "--allow-inexact"},
        seeded);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.rfind("zeph: warning: " + d / "in.mp3" + ": decoding will not give the input back", 0),
              0u)
        << r.err;
    EXPECT_TRUE(fs::exists(d / "x.zeph"));
}

TEST(Cli, InfoDescribesFilesAndChecksKeys)
{
    TempDir d;
    const std::string sample = kFixtures + "/sample.mp3";
    ASSERT_EQ(RunProgram({"encode", sample, "-o", d / "s.zeph", "--kek", kKek}).code, 0);
    Ran r = RunProgram({"info", d / "s.zeph", "--kek", kKek, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "{\"file\":\"" + d / "s.zeph" +
            "\",\"zeph\":true,\"hostTag\":\"ZORA\",\"version\":2,\"fileSize\":33043,"
            "\"id3v2TagSize\":0,\"id3v1TagSize\":0,\"stream\":\"MPEG-1 Layer III\","
            "\"frames\":{\"audio\":78,\"infoFrame\":\"Info\",\"enciphered\":79,\"mpeg1Layer3\":79,"
            "\"mpeg2\":0,\"mpeg25\":0,\"clear\":0,\"clearBeforeTag\":0,\"clearBeforeJunk\":0,"
            "\"audioEnciphered\":78,\"audioInAll\":78,\"clearNotEncipherable\":0},"
            "\"bitRate\":{\"min\":128000,\"max\":128000,\"mean\":128000.0},"
            "\"durationSeconds\":2.038,\"durationFrom\":\"frames\",\"infoFrameCount\":78,\"key\":\"right\","
            "\"schema\":1}\n");
    r = RunProgram({"info", d / "s.zeph", "--kek", kOtherKek});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  key:        wrong\n"), std::string::npos) << r.out;

    // File names are escaped: quotes, control characters, bytes that are
    // not UTF-8 (each as U+DC00 + byte, so the name can be had back); UTF-8
    // stays as it is.
    const std::string odd = "q\"\n\xC3\xA9\xFF.mp3";
    fs::copy_file(sample, d / odd);
    r = RunProgram({"info", d / odd, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"file\":\"" + d / "q\\\"\\u000a\xC3\xA9\\udcff.mp3\",\"zeph\":false,", 0), 0u)
        << r.out;

    // Plain files: the frames the encoder would encipher, by class.
    struct Plain {
        const char* file;
        const char* frames;
        const char* tag;
    };
    const Plain plain[] = {
        {"mpeg2-l3-24k.mp3", "\"enciphered\":87,\"mpeg1Layer3\":0,\"mpeg2\":87,\"mpeg25\":0,", "0"},
        {"mpeg25-l3-8k.mp3", "\"enciphered\":30,\"mpeg1Layer3\":0,\"mpeg2\":0,\"mpeg25\":30,", "0"},
        {"mpeg1-l3-id3v2.mp3", "\"enciphered\":79,\"mpeg1Layer3\":79,\"mpeg2\":0,\"mpeg25\":0,", "258"},
    };
    for (const Plain& p : plain) {
        SCOPED_TRACE(p.file);
        r = RunProgram({"info", kFixtures + "/" + p.file, "--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("\"zeph\":false"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(p.frames), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("\"id3v2TagSize\":") + p.tag + ","), std::string::npos) << r.out;
    }
}

TEST(Cli, WrapKeyMakesBlocksThatUnwrapToTheKey)
{
    const std::string a = WrapKey(kKek), b = WrapKey(kKek);
    // A 16-byte block in hex: the eleven random bytes and the five of the key. The text therefore
    // differs on each call while both results unwrap to the same key.
    ASSERT_EQ(a.size(), 32u);
    EXPECT_NE(a, b) << "eleven random bytes in each";
    EXPECT_EQ(UnwrapHere(a), kKek);
    EXPECT_EQ(UnwrapHere(b), kKek);
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(Cli, VersionHelpAndUsage)
{
    Ran r = RunProgram({"--version"});
    EXPECT_EQ(r.code, 0);
    // Only the start of the version line is fixed, so a new version number does not break this
    // test.
    EXPECT_EQ(r.out.rfind("zeph ", 0), 0u);
    EXPECT_NE(r.out.find("library"), std::string::npos);
    for (const char* cmd : {"encode", "decode", "info", "wrap-key"}) {
        r = RunProgram({cmd, "--help"});
        EXPECT_EQ(r.code, 0) << cmd;
        EXPECT_NE(r.out.find("--kek"), std::string::npos) << cmd;
    }
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {"frobnicate"},
                                               {"encode"},
                                               {"decode", "a", "b", "--kek", kKek},
                                               {"encode", "x", "--jobs", "0"}}) {
        r = RunProgram(args);
        // The first of these command lines is empty, so args[0] may be read only after the check.
        // All of them must exit with 2 and say something; the wording is left open here.
        EXPECT_EQ(r.code, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.err, "");
    }
}

}  // namespace
}  // namespace zeph::test
