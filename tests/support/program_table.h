// SPDX-License-Identifier: BSD-2-Clause
// The scratch folder the command-line table and the case tables run the
// program in: a KEK in k2.key and a WrappedKeyBlock of it in k3.key, the
// program under test (ZEPH_PROGRAM: its command, words split at spaces;
// unset, this build's zeph; the Windows stage gives ".../wine .../zeph.exe")
// and this build's Linux zeph, the reference, both run there.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/run_program.h"
#include "support/scratch.h"
#include "support/test_keys.h"

namespace zeph::test {

inline const std::string kOtherKek = "5EC0DE7A12";
inline const std::vector<std::string> kV2 = {"--kek-file", "k2.key"};
inline const std::vector<std::string> kV3 = {"--wrapped-key-file", "k3.key"};

inline std::vector<std::string> ProgramUnderTest()
{
    const char* named = std::getenv("ZEPH_PROGRAM");
    if (named == nullptr || *named == '\0') return {ZEPH_CLI};
    std::vector<std::string> words;
    std::istringstream in(named);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

inline bool OnWindows()
{
    const std::string last = ProgramUnderTest().back();
    return last.size() > 4 && last.compare(last.size() - 4, 4, ".exe") == 0;
}

inline std::vector<std::string> Args(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

class Table : public ::testing::Test {
protected:
    void SetUp() override
    {
        Write(d_ / "k2.key", FromStr(kKek + "\n"));
        chmod((d_ / "k2.key").c_str(), 0600);
        const Ran w = Reference({"wrap-key", "--kek-file", "k2.key"});
        ASSERT_EQ(w.code, 0) << w.err;
        wrapped_ = w.out.substr(0, w.out.find('\n'));
        Write(d_ / "k3.key", FromStr(wrapped_ + "\n"));
        chmod((d_ / "k3.key").c_str(), 0600);
    }

    // The program under test, in the scratch folder. wine reads its
    // arguments in the locale's character set: UTF-8, as the names are.
    Ran Run(const std::vector<std::string>& args, RunOptions o = {}) const
    {
        return RunWith(ProgramUnderTest(), args, std::move(o));
    }
    // This build's Linux zeph, the same way.
    Ran Reference(const std::vector<std::string>& args, RunOptions o = {}) const
    {
        return RunWith({ZEPH_CLI}, args, std::move(o));
    }
    Ran RunWith(const std::vector<std::string>& command, const std::vector<std::string>& args,
                RunOptions o) const
    {
        if (o.cwd.empty()) o.cwd = d_.path().string();
        o.env.push_back("LC_ALL=C.UTF-8");
        ProgramCommand() = command;
        const Ran r = RunProgram(args, o);
        ProgramCommand() = {ZEPH_CLI};
        return r;
    }

    void Copy(const std::string& fixture, const std::string& name) const
    {
        fs::copy_file(kFixtures + "/" + fixture, d_ / name, fs::copy_options::overwrite_existing);
    }
    Bytes Contents(const std::string& name) const { return Read(d_ / name); }
    bool Exists(const std::string& name) const { return fs::exists(d_ / name); }

    // The names in the scratch folder other than the key files.
    std::map<std::string, uintmax_t> Files() const
    {
        std::map<std::string, uintmax_t> all = Listing(d_.path());
        all.erase("k2.key");
        all.erase("k3.key");
        return all;
    }

    TempDir d_;
    std::string wrapped_;
};

}  // namespace zeph::test
