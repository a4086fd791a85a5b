// SPDX-License-Identifier: BSD-2-Clause
// The program as a new user meets it on Linux: folders that do not tell
// case apart, the key prompt on the terminal, what its messages say.
#include <pty.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "scratch.h"
#include "spawn.h"

namespace zeph::test {
namespace {

namespace fs = std::filesystem;
const std::string kSample = std::string(ZEPH_TEST_FIXTURES) + "/sample.mp3";
const std::string kKek = "5EC0DE7A11";

// A vfat file system, on an image mounted through a loop device where this
// process may mount one (CI runs as root); empty when it cannot.
class VfatImage {
public:
    explicit VfatImage(const fs::path& at) : image_(at / "fat.img"), mount_(at / "fat")
    {
        fs::create_directory(mount_);
        const std::string make = "truncate -s 8M '" + image_.string() + "' && mkfs.vfat '" + image_.string() +
                                 "' >/dev/null 2>&1 && mount -o loop '" + image_.string() + "' '" +
                                 mount_.string() + "' 2>/dev/null";
        mounted_ = std::system(make.c_str()) == 0;
    }
    ~VfatImage()
    {
        if (mounted_) umount(mount_.c_str());
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return mount_; }

private:
    fs::path image_, mount_;
    bool mounted_ = false;
};

// Two outputs whose names differ only in case are one name on vfat: the
// plan is refused before anything is written, with --force too.
TEST(Habits, CaseOnlyCollisionOnVfatIsRefusedBeforeAnythingIsWritten)
{
    TempDir d;
    const VfatImage fat(d.path());
    if (!fat.mounted())
        GTEST_SKIP() << "no vfat image could be mounted here (mkfs.vfat, a loop device and root are needed); "
                        "the name rule is tested in CaseFold.*, and on Windows in the command-line table";
    fs::create_directories(d.path() / "a");
    fs::create_directories(d.path() / "b");
    fs::copy_file(kSample, d / "a/Song.mp3");
    fs::copy_file(kSample, d / "b/song.mp3");
    const std::string out = (fat.path() / "out").string();
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "no --force");
        std::vector<std::string> args = {"encode", d / "a/Song.mp3", d / "b/song.mp3", "-d", out, "--kek",
                                         kKek};
        if (force) args.push_back("-f");
        const Ran r = RunProgram(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("would also be written for"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("differ only in case"), std::string::npos) << r.err;
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "nothing is written";
    }
}

}  // namespace
}  // namespace zeph::test
