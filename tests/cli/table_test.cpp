// SPDX-License-Identifier: BSD-2-Clause
// The command-line table: one set of cases run against whichever build of
// the program ZEPH_PROGRAM names (its command, words split at spaces: unset
// is this build's zeph; the Windows stage gives "/usr/bin/wine .../zeph.exe"),
// so that every build is held to the same messages, exit codes and bytes.
// This build's Linux zeph is the reference beside it: outputs cross between
// the two both ways, and under one ZEPH_RANDOM_SEED the two write the same
// bytes. The few cases where Windows differs on purpose say so (the list is
// in docs/platforms.md).
//
// Every case runs in a scratch folder of its own with names relative to it,
// so that a message reads the same whatever the platform's idea of an
// absolute path, and keys come from key files or the environment.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cipher/twofish.h"
#include "header/key_block.h"
#include "support/fixture_list.h"
#include "support/keyed.h"
#include "support/program_table.h"
#include "support/run_program.h"
#include "support/scratch.h"
#include "support/spawn.h"
#include "support/test_keys.h"
#include "support/test_util.h"

namespace zeph::test {
namespace {

// The KEK a WrappedKeyBlock carries, unwrapped here with the build's
// MasterKey, independently of either program.
std::string UnwrapHere(const std::string& wrappedHex)
{
    const std::vector<uint8_t> w = Hex(wrappedHex);
    if (w.size() != 16) return "";
    int32_t block[16], plain[16];
    for (int i = 0; i < 16; ++i) block[i] = w[static_cast<size_t>(i)];
    DecryptBlock(KeyedBy(ZEPH_TEST_MASTER_KEY), 16, block, plain);
    uint8_t ks[kKeyStringSize] = {};
    SpellKeyBytes(plain, ks);
    return std::string(ks, ks + kKeyDigits);
}

struct Version {
    int number;
    std::vector<std::string> key;
    const char* tag;
};
const Version kVersions[] = {{2, kV2, "ZORA"}, {3, kV3, "VERI"}};

// Every fixture, both versions: the program's output under a seeded
// ContentKey is the reference's byte for byte and decodes back with the
// reference; the reference's output (a fresh key) decodes back with the
// program; info reads both programs' way.
class EveryFixture : public Table, public ::testing::WithParamInterface<FixtureFile> {};

TEST_P(EveryFixture, CrossesWithTheReferenceBothWays)
{
    const FixtureFile& f = GetParam();
    if (!fs::exists(kFixtures + "/" + f.file)) GTEST_SKIP() << "made only where ffmpeg has libmp3lame";
    const std::string in = f.file;
    Copy(in, in);
    const Bytes clear = Contents(in);
    if (!f.layer3) {
        // Nothing to encipher: refused, nothing written; info says the same.
        const Ran e = Run(Args({"encode", in}, kV2));
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.err, "zeph: " + in + ": " + f.refusal + "\n");
        const Ran i = Run({"info", in});
        const Ran ri = Reference({"info", in});
        EXPECT_EQ(i.code, 1);
        EXPECT_EQ(i.code, ri.code);
        EXPECT_EQ(i.err, ri.err);
        EXPECT_EQ(i.out, ri.out);
        EXPECT_EQ(Files().size(), 1u);
        return;
    }
    for (const Version& v : kVersions) {
        SCOPED_TRACE("version " + std::to_string(v.number));
        RunOptions seeded;
        seeded.env = {"ZEPH_RANDOM_SEED=" + std::to_string(1000 + v.number)};
        const Ran e = Run(Args({"encode", in, "-o", "p.zeph"}, v.key), seeded);
        ASSERT_EQ(e.code, 0) << e.err;
        EXPECT_EQ(e.err, "");
        const Ran re = Reference(Args({"encode", in, "-o", "r.zeph"}, v.key), seeded);
        ASSERT_EQ(re.code, 0) << re.err;
        const Bytes ours = Contents("p.zeph");
        ASSERT_EQ(ours.size(), clear.size() + 26);
        EXPECT_EQ(Str(Bytes(ours.begin(), ours.begin() + 10)),
                  std::string("ZEPH") + v.tag + std::string(1, '\0') + char(v.number));
        EXPECT_TRUE(ours == Contents("r.zeph")) << "not the reference's bytes under the same ContentKey";

        const Ran rd = Reference(Args({"decode", "p.zeph", "-o", "p.mp3"}, v.key));
        ASSERT_EQ(rd.code, 0) << rd.err;
        EXPECT_TRUE(Contents("p.mp3") == clear);

        // (A file cut inside a frame decodes with a warning, the same one.)
        ASSERT_EQ(Reference(Args({"encode", in, "-o", "fresh.zeph"}, v.key)).code, 0);
        const Ran d = Run(Args({"decode", "fresh.zeph", "-o", "fresh.mp3"}, v.key));
        ASSERT_EQ(d.code, 0) << d.err;
        std::string warning = rd.err;
        if (!warning.empty()) warning.replace(warning.find("p.zeph"), 6, "fresh.zeph");
        EXPECT_EQ(d.err, warning);
        EXPECT_TRUE(Contents("fresh.mp3") == clear);

        const Ran i = Run(Args({"info", "p.zeph", "--json"}, v.key));
        const Ran ri = Reference(Args({"info", "p.zeph", "--json"}, v.key));
        ASSERT_EQ(i.code, 0) << i.err;
        EXPECT_EQ(i.out, ri.out);
        EXPECT_EQ(i.err, ri.err);
        EXPECT_NE(i.out.find("\"key\":\"right\""), std::string::npos) << i.out;
        for (const char* name : {"p.zeph", "r.zeph", "p.mp3", "fresh.zeph", "fresh.mp3"})
            fs::remove(d_ / name);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EveryFixture, ::testing::ValuesIn(kFixtureFiles), [](const auto& param) {
    std::string name = param.param.file;
    name = name.substr(0, name.find('.'));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// Standard input and output: binary both ways (a byte 0x0A or 0x1A in the
// stream stays itself), the seeded output the reference's.
TEST_F(Table, PipesCarryBytesExactly)
{
    Copy("mpeg1-l3-id3v2.mp3", "a.mp3");
    const Bytes clear = Contents("a.mp3");
    RunOptions in;
    in.input = Str(clear);
    in.env = {"ZEPH_RANDOM_SEED=5"};
    const Ran e = Run(Args({"encode", "-"}, kV2), in);
    ASSERT_EQ(e.code, 0) << e.err;
    EXPECT_EQ(e.err, "");
    const Ran re = Reference(Args({"encode", "-"}, kV2), in);
    EXPECT_TRUE(e.out == re.out) << "standard output is not the reference's (" << e.out.size() << " bytes, "
                                 << re.out.size() << ")";

    RunOptions zeph;
    zeph.input = e.out;
    const Ran d = Run(Args({"decode", "-"}, kV2), zeph);
    ASSERT_EQ(d.code, 0) << d.err;
    EXPECT_TRUE(FromStr(d.out) == clear);

    Write(d_ / "a.zeph", FromStr(re.out));
    const Ran c = Run(Args({"decode", "a.zeph", "-c"}, kV2));
    ASSERT_EQ(c.code, 0) << c.err;
    EXPECT_TRUE(FromStr(c.out) == clear);

    const Ran o = Run(Args({"encode", "-", "-o", "b.zeph"}, kV3), in);
    ASSERT_EQ(o.code, 0) << o.err;
    const Ran back = Reference(Args({"decode", "b.zeph", "-o", "-"}, kV3));
    EXPECT_TRUE(FromStr(back.out) == clear);

    const Ran i = Run({"info", "-", "--json"}, zeph);
    const Ran ri = Reference({"info", "-", "--json"}, zeph);
    EXPECT_EQ(i.code, 0) << i.err;
    EXPECT_EQ(i.out, ri.out);
}

// Standard output a pipe with no reader: the program ends quietly, killed
// by SIGPIPE on Linux; Windows has no such signal, and the status is 1.
TEST_F(Table, ClosedStandardOutputEndsQuietly)
{
    Copy("sample.mp3", "a.mp3");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    close(out[0]);  // no reader from the start: the first write fails
    SpawnOptions so;
    so.out = out[1];
    so.env = {"LC_ALL=C.UTF-8"};
    const std::string dir = d_.path().string();
    so.setup = [dir] {
        if (chdir(dir.c_str()) != 0) _exit(126);
    };
    ProgramCommand() = ProgramUnderTest();
    const Spawned s = Spawn({"encode", "a.mp3", "-c", "--kek-file", "k2.key"}, so);
    ProgramCommand() = {ZEPH_CLI};
    close(out[1]);
    const Ran r = Finish(s);
    EXPECT_EQ(r.code, OnWindows() ? 1 : 128 + SIGPIPE);
    EXPECT_EQ(r.err, "");
}

// Outputs that exist: refused before the input is read, replaced with
// --force (no temporary left beside), never the input itself.
TEST_F(Table, ExistingOutputsNeedForce)
{
    Copy("sample.mp3", "a.mp3");
    const Bytes clear = Contents("a.mp3");
    Write(d_ / "a.zeph", FromStr("old"));
    Ran r = Run(Args({"encode", "a.mp3"}, kV2));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: a.zeph: already exists (use --force to replace it)\n");
    EXPECT_EQ(Str(Contents("a.zeph")), "old");

    r = Run(Args({"encode", "a.mp3", "--force"}, kV2));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Files().size(), 2u) << "no temporary file left";

    // decode's default name is the input's own: exists.
    r = Run(Args({"decode", "a.zeph"}, kV2));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: a.mp3: already exists (use --force to replace it)\n");
    fs::remove(d_ / "a.mp3");
    Write(d_ / "a.mp3", FromStr("stale"));
    r = Run(Args({"decode", "a.zeph", "-f"}, kV2));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Contents("a.mp3") == clear);
    EXPECT_EQ(Files().size(), 2u) << "no temporary file left";
}

// The null device as the output (Windows: NUL, in any case): written in
// place without --force, nothing made in the folder.
TEST_F(Table, NullDeviceIsWrittenInPlace)
{
    Copy("sample.mp3", "a.mp3");
    const auto before = Files();
    for (const std::string& device :
         OnWindows() ? std::vector<std::string>{"NUL", "nul"} : std::vector<std::string>{"/dev/null"}) {
        SCOPED_TRACE(device);
        const Ran r = Run(Args({"encode", "a.mp3", "-o", device}, kV2));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Files(), before);
    }
}

// A name with spaces and characters outside ASCII, in a folder of the same
// kind: kept exactly in the output's name, in -d's folders and in info.
TEST_F(Table, NamesWithSpacesAndNonAsciiCharacters)
{
    const std::string folder = "Mus\xC3\xAFque \xC3\xA9t\xC3\xA9";
    const std::string song =
        "\xC3\x9C"
        "ber \xE2\x80\x94 caf\xC3\xA9 1";  // "Über — café 1"
    fs::create_directory(d_ / folder);
    Copy("sample.mp3", folder + "/" + song + ".mp3");
    const Bytes clear = Contents(folder + "/" + song + ".mp3");

    Ran r = Run(Args({"encode", folder + "/" + song + ".mp3"}, kV2));
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(Exists(folder + "/" + song + ".zeph"));
    const Ran rd = Reference(Args({"decode", folder + "/" + song + ".zeph", "-c"}, kV2));
    EXPECT_TRUE(FromStr(rd.out) == clear);

    r = Run({"info", folder + "/" + song + ".zeph", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"file\":\"" + folder + "/" + song + ".zeph\",\"zeph\":true,", 0), 0u) << r.out;

    const std::string out = "sortie \xC3\xA0 c\xC3\xB4t\xC3\xA9";
    r = Run(Args({"decode", folder + "/" + song + ".zeph", "-d", out}, kV2));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Contents(out + "/" + song + ".mp3") == clear);

    // A message names it as given.
    r = Run(Args({"decode", folder + "/" + song + ".zeph", "-d", out}, kV2));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(song + ".mp3: already exists (use --force to replace it)\n"), std::string::npos)
        << r.err;
}

// Workers write the batch's report: one whole record per input, from
// whichever worker did it, in the report the parent opened and checked
// (a Windows worker is handed its handle), the failure with its message.
TEST_F(Table, WorkersWriteTheReportOfTheirJobs)
{
    Copy("sample.mp3", "a.mp3");
    Copy("mpeg1-l3-cbr128.mp3", "b.mp3");
    Copy("mpeg2-l3-24k.mp3", "c.mp3");
    const Ran r = Run(
        Args({"encode", "a.mp3", "b.mp3", "none.mp3", "c.mp3", "-d", "out", "-j", "2", "--report", "r.jsonl"},
             kV2));
    EXPECT_EQ(r.code, 1) << r.err;
    std::istringstream report(Str(Contents("r.jsonl")));
    std::map<std::string, std::string> status;
    for (std::string line; std::getline(report, line);) {
        ASSERT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}') << line;
        const size_t in = line.find("\"input\":\"");
        const size_t st = line.find("\"status\":\"");
        ASSERT_NE(in, std::string::npos) << line;
        ASSERT_NE(st, std::string::npos) << line;
        const std::string name = line.substr(in + 9, line.find('"', in + 9) - in - 9);
        status[name] = line.substr(st + 10, line.find('"', st + 10) - st - 10);
        if (name == "none.mp3") {
            EXPECT_NE(line.find("No such file or directory"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(status, (std::map<std::string, std::string>{
                          {"a.mp3", "ok"}, {"b.mp3", "ok"}, {"c.mp3", "ok"}, {"none.mp3", "failed"}}));
}

// --jobs: every file done by a worker, one failure reported while the rest
// are finished, and decoded back by workers too.
TEST_F(Table, JobsFinishTheRestAfterAFailure)
{
    const std::vector<std::pair<std::string, std::string>> files = {{"a.mp3", "mpeg1-l3-cbr128.mp3"},
                                                                    {"B.MP3", "mpeg2-l3-24k.mp3"},
                                                                    {"missing.mp3", ""},
                                                                    {"c d \xC3\xA9.mp3", "mpeg25-l3-8k.mp3"},
                                                                    {"e.mp3", "sample.mp3"}};
    std::vector<std::string> args = {"encode", "-d", "out", "--jobs", "3"};
    for (const auto& [name, fixture] : files) {
        if (!fixture.empty()) Copy(fixture, name);
        args.push_back(name);
    }
    Ran r = Run(Args(args, kV2));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: missing.mp3: No such file or directory\nzeph: 1 of 5 files failed, 4 done\n");
    std::vector<std::string> names;
    for (const auto& [name, size] : Listing(d_.path() / "out")) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"B.MP3.zeph", "a.zeph", "c d \xC3\xA9.zeph", "e.zeph"}));

    r = Run(Args({"decode", "out/a.zeph", "out/B.MP3.zeph", "out/c d \xC3\xA9.zeph", "out/e.zeph", "-d",
                  "back", "-j", "2"},
                 kV2));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* name : {"a.mp3", "B.MP3", "c d \xC3\xA9.mp3", "e.mp3"})
        EXPECT_TRUE(Contents(std::string("back/") + name) == Contents(name)) << name;
}

// wrap-key: a block that unwraps to the KEK with the build's MasterKey,
// fresh bytes each time, and one the reference takes.
TEST_F(Table, WrapKeyMakesBlocksTheReferenceTakes)
{
    const Ran a = Run({"wrap-key", "--kek-file", "k2.key"});
    ASSERT_EQ(a.code, 0) << a.err;
    RunOptions env;
    env.env = {"ZEPH_KEK=" + kKek};
    const Ran b = Run({"wrap-key"}, env);
    ASSERT_EQ(b.code, 0) << b.err;
    ASSERT_EQ(a.out.size(), 33u) << a.out;
    EXPECT_EQ(a.out.back(), '\n');
    const std::string block = a.out.substr(0, 32);
    EXPECT_EQ(block.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(block, b.out.substr(0, 32)) << "eleven random bytes in each";
    EXPECT_EQ(UnwrapHere(block), kKek);
    EXPECT_EQ(UnwrapHere(b.out.substr(0, 32)), kKek);

    Copy("sample.mp3", "a.mp3");
    env.env = {"ZEPH_WRAPPED_KEY=" + block};
    ASSERT_EQ(Reference({"encode", "a.mp3"}, env).code, 0);
    const Ran d = Run({"decode", "a.zeph", "-o", "-"}, env);
    ASSERT_EQ(d.code, 0) << d.err;
    EXPECT_TRUE(FromStr(d.out) == Contents("a.mp3"));
}

// What the program prints for people: the version, the help pages and
// info's report are the reference's, word for word.
TEST_F(Table, VersionHelpAndInfoTextAreTheReferences)
{
    Copy("mpeg1-l3-id3v1.mp3", "a.mp3");
    const std::vector<std::string> commands[] = {{"--version"},        {"help"},
                                                 {"encode", "--help"}, {"decode", "--help"},
                                                 {"info", "--help"},   {"wrap-key", "--help"},
                                                 {"info", "a.mp3"}};
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const Ran r = Run(args), ref = Reference(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, ref.out);
        EXPECT_EQ(r.err, ref.err);
    }
}

// A folder no file can be made in: root may write anywhere on an ordinary
// file system, so as root it is sysfs (as in cli_test.cpp), otherwise a
// folder without write permission.
TEST_F(Table, UnwritableFolderIsReported)
{
    Copy("sample.mp3", "a.mp3");
    std::string folder = "locked";
    if (geteuid() == 0) {
        if (!fs::is_directory("/sys/kernel")) GTEST_SKIP() << "root, and no /sys";
        folder = "/sys/kernel";
    } else {
        fs::create_directory(d_ / folder);
        chmod((d_ / folder).c_str(), 0555);
    }
    const Ran r = Run(Args({"encode", "a.mp3", "-o", folder + "/a.zeph"}, kV2));
    EXPECT_EQ(r.code, 1);
    const std::string prefix = "zeph: " + folder + "/a.zeph: cannot create a file in " + folder + ": ";
    EXPECT_TRUE(r.err == prefix + "Permission denied\n" || r.err == prefix + "Read-only file system\n")
        << r.err;
    if (folder == "locked") {
        EXPECT_TRUE(fs::is_empty(d_ / folder));
        chmod((d_ / folder).c_str(), 0755);
    }
}

// A full disk: a small tmpfs mounted for the test where that is allowed
// (root with CAP_SYS_ADMIN), otherwise skipped; a file size limit stands in
// everywhere (RLIMIT_FSIZE, inherited through wine). Either way nothing is
// left in the folder.
TEST_F(Table, FullDiskLeavesNothing)
{
    Copy("sample.mp3", "a.mp3");  // 33017 bytes
    fs::create_directory(d_ / "full");
    const std::string full = (d_ / "full");
    const bool mounted =
        mount("tmpfs", full.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0777") == 0;
    if (mounted) {
        struct Unmount {
            std::string at;
            ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
        } unmount{full};
        const Ran r = Run(Args({"encode", "a.mp3", "-o", "full/a.zeph"}, kV2));
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "zeph: full/a.zeph: No space left on device\n");
        EXPECT_TRUE(fs::is_empty(full));
    }
    // Windows has no file size limit, and wine's process dies of SIGXFSZ.
    if (OnWindows()) {
        if (!mounted)
            GTEST_SKIP() << "no tmpfs could be mounted (not root?), and no file size limit under wine";
        return;
    }
    RunOptions limited;
    limited.fileSizeLimit = 10000;
    const Ran r = Run(Args({"encode", "a.mp3", "-o", "full/a.zeph"}, kV2), limited);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zeph: full/a.zeph: File too large\n");
    EXPECT_TRUE(fs::is_empty(full));
    if (!mounted) GTEST_SKIP() << "no tmpfs could be mounted (not root?): only the file size limit was tried";
}

// The processes other than this one and the wine server that have `path`
// open (under wine the server holds every open file too).
std::vector<pid_t> HoldersOf(const std::string& path)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& p : fs::directory_iterator("/proc", ec)) {
        const std::string pid = p.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == getpid()) continue;
        std::string comm = Str(Read(p.path() / "comm"));
        if (comm.rfind("wineserver", 0) == 0) continue;
        for (const auto& e : fs::directory_iterator(p.path() / "fd", ec))
            if (fs::read_symlink(e.path(), ec).string() == path && !ec) {
                out.push_back(std::stoi(pid));
                break;
            }
    }
    return out;
}

// Whether any process has a file under `folder` open with bytes in it: an
// output under way (a temporary file, named or not).
bool SomeOutputUnderWay(const std::string& folder)
{
    std::error_code ec;
    for (const auto& p : fs::directory_iterator("/proc", ec)) {
        const std::string pid = p.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const auto& e : fs::directory_iterator(p.path() / "fd", ec)) {
            const std::string target = fs::read_symlink(e.path(), ec).string();
            struct stat st {};
            if (!ec && target.rfind(folder + "/", 0) == 0 && stat(e.path().c_str(), &st) == 0 &&
                S_ISREG(st.st_mode) && st.st_size > 0)
                return true;
        }
    }
    return false;
}

// Opens the FIFO `path` for writing and writes all of `bytes` but the last
// `keep`, opening it again and starting over whenever its reader closes it
// first; the descriptor, held open, or -1.
int FeedAllBut(const std::string& path, const Bytes& bytes, size_t keep)
{
    for (;;) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        size_t done = 0;
        while (done < bytes.size() - keep) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - keep - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done == bytes.size() - keep) return fd;
        const int e = errno;
        close(fd);
        if (e != EPIPE) return -1;
    }
}

// A process killed outright in the middle of its output, alone or as one
// worker of --jobs: no output under its name, the other workers' outputs
// complete. The input is a FIFO the test holds open, so the output is
// surely under way when the kill lands, however fast the machine.
TEST_F(Table, KilledMidwayLeavesNoOutputUnderTheRealName)
{
    Copy("sample.mp3", "a.mp3");
    Copy("sample.mp3", "b.mp3");
    const Bytes sample = Contents("a.mp3");
    Bytes big;
    for (int k = 0; k < 150; ++k) big.insert(big.end(), sample.begin(), sample.end());
    const std::string dir = d_.path().string();
    for (const bool jobs : {false, true}) {
        SCOPED_TRACE(jobs ? "a worker of --jobs 2" : "one process");
        fs::remove_all(d_ / "out");
        fs::create_directory(d_ / "out");
        const std::string fed = d_ / "fed.mp3";
        fs::remove(fed);
        ASSERT_EQ(mkfifo(fed.c_str(), 0600), 0);
        std::vector<std::string> args = {"encode", "-d", "out", "--kek-file", "k2.key", "fed.mp3"};
        if (jobs) args.insert(args.end(), {"a.mp3", "b.mp3", "--jobs", "2"});
        SpawnOptions so;
        so.env = {"LC_ALL=C.UTF-8"};
        so.setup = [dir] {
            if (chdir(dir.c_str()) != 0) _exit(126);
        };
        ProgramCommand() = ProgramUnderTest();
        const Spawned s = Spawn(args, so);
        ProgramCommand() = {ZEPH_CLI};
        // Opens once the program opens the FIFO to read it; all but the
        // last copy of the sample makes it write output, and the open end
        // keeps it waiting for the rest. zeph.exe opens its input once
        // before it reads it (to know the file: Windows has no stat by
        // name), which closes the FIFO on the writer: open again and
        // start over (what was in the pipe went with its last reader).
        const int feed = FeedAllBut(fed, big, sample.size());
        if (feed < 0) kill(s.pid, SIGKILL);
        ASSERT_GE(feed, 0) << std::strerror(errno);
        while (!SomeOutputUnderWay(dir + "/out")) usleep(500);
        const std::vector<pid_t> holders = HoldersOf(fed);
        ASSERT_EQ(holders.size(), 1u) << "the process reading the FIFO";
        if (jobs && holders[0] == s.pid) {
            kill(s.pid, SIGKILL);
            Finish(s);
            FAIL() << "the FIFO is read by the parent process, not by a worker";
        }
        EXPECT_TRUE(jobs || holders[0] == s.pid);
        kill(holders[0], SIGKILL);
        close(feed);
        const Ran r = Finish(s);
        EXPECT_FALSE(Exists("out/fed.zeph")) << "the output cut short appeared";
        if (!jobs) {
            EXPECT_EQ(r.code, 128 + SIGKILL);
            // Linux: the output had no name yet. Windows: its visible
            // temporary stays (nothing runs after SIGKILL), and the next
            // run that writes into the folder removes it.
            for (const auto& [name, size] : Listing(d_.path() / "out"))
                EXPECT_TRUE(OnWindows() && name.rfind(".zeph-tmp-", 0) == 0) << name << " was left";
            const Ran next = Run({"encode", "a.mp3", "-d", "out", "--kek-file", "k2.key"});
            EXPECT_EQ(next.code, 0) << next.err;
            std::set<std::string> left;
            for (const auto& [name, size] : Listing(d_.path() / "out")) left.insert(name);
            EXPECT_EQ(left, std::set<std::string>{"a.zeph"});
            continue;
        }
        EXPECT_EQ(r.code, 1);
        const std::string kSummary = "zeph: 1 of 3 files failed, 2 done\n";
        // Windows has no signals to name (and under wine the worker's
        // exit status after SIGKILL is 0).
        EXPECT_EQ(r.err, OnWindows()
                             ? "zeph: fed.mp3: not done: its worker process died\n" + kSummary
                             : "zeph: fed.mp3: not done: its worker process died of signal 9\n" + kSummary);
        for (const char* name : {"a", "b"}) {
            const Ran back =
                Reference({"decode", std::string("out/") + name + ".zeph", "-c", "--kek-file", "k2.key"});
            EXPECT_TRUE(FromStr(back.out) == sample) << name;
        }
        std::set<std::string> left;
        for (const auto& [name, size] : Listing(d_.path() / "out")) left.insert(name);
        if (!OnWindows()) {
            EXPECT_EQ(left, (std::set<std::string>{"a.zeph", "b.zeph"}));
        }
    }
}

// rekey, alone and in workers: every file under the new key, the rest of
// it as it was, nothing left beside it (Windows moves no file over a name
// whose file is still open).
TEST_F(Table, RekeyPutsEachFileUnderTheNewKey)
{
    Copy("sample.mp3", "a.mp3");
    const Bytes clear = Contents("a.mp3");
    Write(d_ / "new.key", FromStr(kOtherKek + "\n"));
    chmod((d_ / "new.key").c_str(), 0600);
    for (const bool jobs : {false, true}) {
        SCOPED_TRACE(jobs ? "--jobs 2" : "one process");
        for (const char* name : {"x.zeph", "y.zeph"}) {
            const Ran e = Reference(Args({"encode", "a.mp3", "-f", "-o", name}, kV2));
            ASSERT_EQ(e.code, 0) << e.err;
        }
        std::vector<std::string> args = {"rekey", "x.zeph", "y.zeph", "--new-kek-file", "new.key"};
        if (jobs) args.insert(args.end(), {"--jobs", "2"});
        const Ran r = Run(Args(args, kV2));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const char* name : {"x.zeph", "y.zeph"}) {
            const Ran back = Reference({"decode", name, "-c", "--kek-file", "new.key"});
            EXPECT_EQ(back.code, 0) << name << ": " << back.err;
            EXPECT_TRUE(FromStr(back.out) == clear) << name;
        }
        std::set<std::string> left;
        for (const auto& [name, size] : Files()) left.insert(name);
        EXPECT_EQ(left, (std::set<std::string>{"a.mp3", "new.key", "x.zeph", "y.zeph"}));
    }
}

// Outputs whose names differ only in case, from inputs in two folders: one
// name on Windows (its folders do not tell case apart), so the plan is
// refused before anything is written, with --force too; two files on a
// Linux folder that tells them apart.
TEST_F(Table, OutputsDifferingOnlyInCase)
{
    fs::create_directories(d_ / "a");
    fs::create_directories(d_ / "b");
    Copy("sample.mp3", "a/Song.mp3");
    Copy("sample.mp3", "b/song.mp3");
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "no --force");
        fs::remove_all(d_ / "out");
        std::vector<std::string> args = {"encode", "a/Song.mp3", "b/song.mp3", "-d", "out"};
        if (force) args.push_back("-f");
        const Ran r = Run(Args(args, kV2));
        if (!OnWindows()) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_TRUE(Exists("out/Song.zeph") && Exists("out/song.zeph"));
            continue;
        }
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err,
                  "zeph: b/song.mp3: output out\\song.zeph would also be written for a/Song.mp3 "
                  "(its folder takes names that differ only in case for one)\n");
        EXPECT_TRUE(!Exists("out") || Listing(d_.path() / "out").empty()) << "nothing is written";
    }
}

// Text as Windows tools write it: key files with a UTF-8 BOM (Notepad),
// in UTF-16 with a BOM (PowerShell), with a blank before CR LF (cmd's
// echo KEY > k.txt), and a --files-from list with CR LF line ends; other
// bytes are named in words.
TEST_F(Table, TextAsWindowsToolsWriteIt)
{
    Copy("sample.mp3", "a.mp3");
    Copy("sample.mp3", "b.mp3");
    const Bytes clear = Contents("a.mp3");
    auto utf16 = [](const std::string& text, bool little) {
        std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
        for (const char c : text) out += little ? std::string{c, '\0'} : std::string{'\0', c};
        return out;
    };
    const struct {
        const char* what;
        std::string contents;
    } forms[] = {
        {"UTF-8 with a BOM", "\xEF\xBB\xBF" + kKek + "\r\n"},
        {"UTF-16 little-endian with a BOM", utf16(kKek + "\r\n", true)},
        {"UTF-16 big-endian with a BOM", utf16(kKek + "\n", false)},
        {"blanks before CR LF", kKek + " \t\r\n"},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.what);
        Write(d_ / "w.key", FromStr(f.contents));
        chmod((d_ / "w.key").c_str(), 0600);
        const Ran r = Run({"encode", "a.mp3", "-f", "-o", "w.zeph", "--kek-file", "w.key"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(FromStr(Reference(Args({"decode", "w.zeph", "-c"}, kV2)).out) == clear);
    }
    Write(d_ / "w.key", FromStr("\x80" + kKek + "\n"));
    Ran r = Run({"encode", "a.mp3", "-f", "-o", "w.zeph", "--kek-file", "w.key"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "zeph: w.key: character 1 (not ASCII, byte 128: a key is 0-9 and A-F in plain text) is not a "
              "hex digit\n");

    Write(d_ / "list.txt", FromStr("a.mp3\r\nb.mp3\r\n"));
    fs::create_directory(d_ / "out");
    r = Run(Args({"encode", "--files-from", "list.txt", "-d", "out"}, kV2));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Exists("out/a.zeph") && Exists("out/b.zeph"));
}

// Files under the names Windows gives devices in every folder (any case,
// any ending): refused there for that reason, never opened (a serial
// port's name can hold up an open for ever); ordinary files on Linux.
TEST_F(Table, DeviceNamesAreRefusedForWhatTheyAre)
{
    const std::vector<std::string> names = {"NUL.mp3", "aux.mp3", "COM1.mp3"};
    for (const std::string& name : names) Copy("sample.mp3", name);
    Copy("sample.mp3", "a.mp3");
    const Ran r = Run(Args({"encode", "NUL.mp3", "aux.mp3", "COM1.mp3", "a.mp3", "-d", "out"}, kV2));
    EXPECT_TRUE(Exists("out/a.zeph"));
    if (!OnWindows()) {
        EXPECT_EQ(r.code, 0) << r.err;
        return;
    }
    EXPECT_EQ(r.code, 1);
    std::string want;
    for (const char* device : {"NUL", "AUX", "COM1"})
        want += "zeph: " +
                names[want.empty()                   ? 0
                      : std::string(device) == "AUX" ? 1
                                                     : 2] +
                ": is the device " + device +
                " here: NUL, CON, PRN, AUX, COM1-9 and LPT1-9, with any ending, name devices in every "
                "folder (rename the file)\n";
    EXPECT_EQ(r.err, want + "zeph: 3 of 4 files failed, 1 done\n");
}

// Ctrl-C (SIGINT; under wine the console's Ctrl-C event) while the output
// is being written, again and again: each time status 130 and not a word,
// no output under its name and no temporary file. The input is large, so
// the program is busy reading and writing when the signal lands.
TEST_F(Table, InterruptedWhileWritingEndsSilentlyWith130)
{
    Copy("sample.mp3", "a.mp3");
    const Bytes sample = Contents("a.mp3");
    Bytes big;
    for (int k = 0; k < 1500; ++k) big.insert(big.end(), sample.begin(), sample.end());
    Write(d_ / "big.mp3", big);
    const std::string dir = d_.path().string();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(d_ / "out");
        fs::create_directory(d_ / "out");
        SpawnOptions so;
        so.env = {"LC_ALL=C.UTF-8"};
        so.setup = [dir] {
            if (chdir(dir.c_str()) != 0) _exit(126);
        };
        ProgramCommand() = ProgramUnderTest();
        const Spawned s = Spawn({"encode", "-d", "out", "--kek-file", "k2.key", "big.mp3"}, so);
        ProgramCommand() = {ZEPH_CLI};
        auto running = [&] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == 0;
        };
        while (!SomeOutputUnderWay(dir + "/out") && running()) usleep(500);
        usleep(5000 * static_cast<useconds_t>(round));
        kill(s.pid, SIGINT);
        const Ran r = Finish(s);
        EXPECT_EQ(r.code, 130);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Listing(d_.path() / "out").empty()) << "an output or a temporary file stayed";
    }
}

// Help text in words true on every system: no file modes, which Windows
// has not (access lists decide there).
TEST_F(Table, HelpSpeaksOfNoFileModes)
{
    for (const char* command : {"new-kek", "encode", "decode", "info", "wrap-key", "rekey"}) {
        SCOPED_TRACE(command);
        const Ran r = Run({command, "--help"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out.find("0600"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("chmod"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace zeph::test
