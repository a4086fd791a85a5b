// SPDX-License-Identifier: BSD-2-Clause
// The program's memory bound on the inputs that once broke it: long runs of
// a sync that is never confirmed, and a file of little but back-to-back
// tags. Each command runs as a child; its peak resident size comes from the
// kernel's accounting (wait4), and its output must decode back exactly.
// Outside the valgrind run (its own label): the files are large.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/hostile_streams.h"
#include "support/reference_host.h"
#include "support/test_keys.h"

namespace zeph::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr long kBoundKiB = 48 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Measured {
    int code = -1;
    long maxRssKiB = 0;
};

// Runs the program with `args`, output streams to /dev/null.
Measured RunMeasured(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        static std::string program = ZEPH_CLI;
        argv.push_back(program.data());
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    Measured m;
    m.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m.maxRssKiB = usage.ru_maxrss;
    return m;
}

bool SameFiles(const std::string& a, const std::string& b)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0)
            return false;
        if (x.gcount() == 0) return true;
    }
}

class MemoryBound : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory is no measure of the program's";
        std::string t = (fs::temp_directory_path() / "zeph-memory-XXXXXX").string();
        if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = t;
        audio_ = ReadFile(std::string(ZEPH_TEST_FIXTURES) + "/mpeg1-l3-cbr128.mp3");
    }
    void TearDown() override
    {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Encodes, decodes and lists `name`; each stays under the bound and the
    // decoded file is the input.
    void ExpectBounded(const std::string& name)
    {
        const std::string in = (dir_ / (name + ".mp3")).string();
        const std::string zeph = (dir_ / (name + ".zeph")).string();
        const std::string back = (dir_ / (name + ".back.mp3")).string();
        const struct {
            const char* what;
            std::vector<std::string> args;
        } steps[] = {{"encode", {"encode", in, "-o", zeph, "--kek", kKek, "--allow-partial", "--quiet"}},
                     {"decode", {"decode", zeph, "-o", back, "--kek", kKek}},
                     {"info", {"info", zeph, "--kek", kKek}},
                     {"info of the plain file", {"info", in}}};
        for (const auto& s : steps) {
            SCOPED_TRACE(name + ": " + s.what);
            const Measured m = RunMeasured(s.args);
            EXPECT_EQ(m.code, 0);
            EXPECT_LE(m.maxRssKiB, kBoundKiB);
        }
        EXPECT_TRUE(SameFiles(in, back)) << name;
    }

    std::ofstream Create(const std::string& name) const
    {
        return std::ofstream(dir_ / (name + ".mp3"), std::ios::binary);
    }
    void Put(std::ofstream& f, const Bytes& b) const
    {
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }

    fs::path dir_;
    Bytes audio_;
};

TEST_F(MemoryBound, SyncRunsThatAreNeverConfirmed)
{
    // Three 60 MiB runs of FF FB 92, real audio behind each.
    Bytes run;
    for (size_t i = 0; i < (size_t{1} << 20); ++i) run.insert(run.end(), {0xFF, 0xFB, 0x92});
    {
        std::ofstream f = Create("runs");
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 20; ++k) Put(f, run);
            Put(f, audio_);
        }
    }
    ExpectBounded("runs");
}

TEST_F(MemoryBound, BackToBackTags)
{
    // 5 MiB of 10-byte tags in front of real audio.
    Bytes tags;
    std::mt19937 rng(1);
    while (tags.size() < (size_t{5} << 20)) AppendTag(tags, 0, rng);
    {
        std::ofstream f = Create("tags");
        Put(f, tags);
        Put(f, audio_);
    }
    ExpectBounded("tags");
}

}  // namespace
}  // namespace zeph::test
