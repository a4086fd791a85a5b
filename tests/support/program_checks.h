// SPDX-License-Identifier: BSD-2-Clause
// What the program's tests that run it among other users' files and look
// into its processes share: folders others write in, files and their
// modes, the program's workers stopped at a stop point, its memory, the
// keys a test gives it, and catalogues of fixtures.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"
#include "support/scratch.h"
#include "support/spawn.h"
#include "support/test_keys.h"

namespace zeph::test {

namespace fs = std::filesystem;

inline const std::string kSample = std::string(ZEPH_TEST_FIXTURES) + "/sample.mp3";
constexpr uid_t kNobody = 65534;

class Folder {
public:
    Folder()
    {
        std::string t = (fs::temp_directory_path() / "zeph-sec-XXXXXX").string();
        if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = t;
        chmod(t.c_str(), 0755);
    }
    ~Folder() { fs::remove_all(path_); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

inline std::string Text(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
inline void Put(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}
inline bool IsZeph(const std::string& path)
{
    return Text(path).compare(0, 4, "ZEPH") == 0;
}
// Names in `dir` that are the program's temporary files.
inline std::vector<std::string> Temporaries(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".zeph-tmp-", 0) == 0) out.push_back(e.path().filename());
    return out;
}
inline mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}
// A sticky, world-writable folder like /tmp, and a name in it that another
// user (nobody) planted.
struct Shared {
    Folder f;
    std::string dir = f / "shared";
    Shared()
    {
        fs::create_directory(dir);
        chmod(dir.c_str(), 01777);
    }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
    void Plant(const std::string& name, const std::string& linkTo) const
    {
        const std::string p = dir + "/" + name;
        if (symlink(linkTo.c_str(), p.c_str()) != 0 || lchown(p.c_str(), kNobody, kNobody) != 0)
            throw std::runtime_error("cannot plant " + p);
    }
    void PlantFifo(const std::string& name) const
    {
        const std::string p = dir + "/" + name;
        if (mkfifo(p.c_str(), 0666) != 0 || chown(p.c_str(), kNobody, kNobody) != 0)
            throw std::runtime_error("cannot plant " + p);
        chmod(p.c_str(), 0666);
    }
};

// The worker processes of `parent` once each has stopped at its stop point.
inline std::vector<pid_t> StoppedWorkers(pid_t parent, size_t count)
{
    const std::string children =
        "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    for (;;) {
        std::vector<pid_t> pids;
        std::istringstream list(Text(children));
        for (pid_t p; list >> p;) pids.push_back(p);
        size_t stopped = 0;
        for (const pid_t p : pids) {
            const std::string stat = Text("/proc/" + std::to_string(p) + "/stat");
            const size_t close = stat.rfind(')');
            if (close != std::string::npos && stat.compare(close + 2, 1, "T") == 0) ++stopped;
        }
        if (pids.size() == count && stopped == count) return pids;
        std::this_thread::yield();
    }
}

// A WrappedKeyBlock of kKek (or of kNewKek) under the test build's
// MasterKey, made by the program.
inline const std::string kNewKek = "0FF1CE5EED";
inline std::string WrappedKek(const std::string& kek = kKek)
{
    static const std::string wrapped = RunProgram({"wrap-key", "--kek", kKek}).out.substr(0, 32);
    static const std::string newWrapped = RunProgram({"wrap-key", "--kek", kNewKek}).out.substr(0, 32);
    return kek == kKek ? wrapped : newWrapped;
}

// The Zeph file opens with kek (version 2) or the block of kek (version
// 3) and decodes to the sample.
inline bool DecodesWith(const std::string& zeph, const std::string& kek)
{
    Folder f;
    const bool v3 = Text(zeph).compare(0, 10, std::string("ZEPHVERI\0\3", 10)) == 0;
    return RunProgram({"decode", zeph, "-o", f / "back.mp3", v3 ? "--wrapped-key" : "--kek",
                       v3 ? WrappedKek() : kek})
                   .code == 0 &&
           Text(f / "back.mp3") == Text(kSample);
}

// Every readable, writable mapping of the stopped process `pid`.
inline std::string MemoryOf(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    std::istringstream maps(Text(base + "/maps"));
    const int mem = open((base + "/mem").c_str(), O_RDONLY);
    if (mem < 0) throw std::runtime_error("cannot open " + base + "/mem");
    std::string all;
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' ||
            perms[1] != 'w')
            continue;
        // Sanitizer builds reserve vast shadow regions: what the program
        // holds is in mappings of ordinary size.
        if (line.find("[vvar]") != std::string::npos || to - from > (1ul << 26)) continue;
        std::string chunk(to - from, '\0');
        const ssize_t n = pread(mem, chunk.data(), chunk.size(), static_cast<off_t>(from));
        if (n > 0) all.append(chunk, 0, static_cast<size_t>(n));
    }
    close(mem);
    return all + Text(base + "/cmdline") + Text(base + "/environ");
}

// The bytes that `hex` spells.
inline std::string BytesOf(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Waits for the program to end, but kills it after `seconds`: a program
// that waits forever (on a FIFO, say) fails the test instead of hanging it.
inline Ran FinishWithin(const Spawned& z, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        if (waitpid(z.pid, &status, WNOHANG) == z.pid) {
            Ran r;
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            r.err = ReadErr(z);
            return r;
        }
        usleep(10000);
    }
    Ran r = Finish(z, SIGKILL);
    r.err = "still running after " + std::to_string(seconds) + " s; " + r.err;
    return r;
}

// Copies of a few fixtures under `dir`, named a0.mp3, a1.mp3, ...
inline std::vector<std::string> Catalogue(const TempDir& d, const std::string& dir, int count)
{
    static const char* const kSources[] = {"mpeg1-l3-cbr128.mp3", "mpeg2-l3-24k.mp3", "mpeg25-l3-8k.mp3",
                                           "mpeg1-l3-vbr.mp3", "sample.mp3"};
    fs::create_directories(d / dir);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        std::string name = d / dir;
        name += "/a";
        name += std::to_string(i);
        name += ".mp3";
        fs::copy_file(kFixtures + "/" + kSources[i % 5], name);
        names.push_back(name);
    }
    return names;
}

// Whether any process has a file under `folder` open with bytes in it.
inline bool SomeOutputUnderWay(const std::string& folder)
{
    for (const auto& p : fs::directory_iterator("/proc")) {
        const std::string pid = p.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(p.path() / "fd", ec)) {
            const std::string target = fs::read_symlink(e.path(), ec).string();
            struct stat st {};
            if (!ec && target.rfind(folder + "/", 0) == 0 && stat(e.path().c_str(), &st) == 0 &&
                st.st_size > 0)
                return true;
        }
    }
    return false;
}

}  // namespace zeph::test
