// SPDX-License-Identifier: BSD-2-Clause
// Writes the made inputs of tests/cli/compare_programs.sh into a folder:
// the hostile streams the walker tests use, the inexact streams, and small
// forms of the inputs that once broke the memory bound (sync runs that are
// never confirmed, back-to-back tags). Deterministic: the same files on
// every run.
//
//   write_compare_inputs DIR AUDIO.mp3 [--big]
//
// AUDIO is real audio put behind the crafted runs; --big adds a 70 MiB run,
// which programs with a 64 MiB window cap refuse.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/hostile_streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Write(const std::string& path, const Bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!f) {
        std::fprintf(stderr, "write_compare_inputs: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

Bytes SyncRun(size_t bytes)
{
    Bytes run;
    run.reserve(bytes + 3);
    while (run.size() < bytes) run.insert(run.end(), {0xFF, 0xFB, 0x92});
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: write_compare_inputs DIR AUDIO.mp3 [--big]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const bool big = argc > 3 && std::strcmp(argv[3], "--big") == 0;
    std::ifstream a(argv[2], std::ios::binary);
    const Bytes audio((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    if (audio.empty()) {
        std::fprintf(stderr, "write_compare_inputs: cannot read %s\n", argv[2]);
        return 1;
    }

    // The walker tests' hostile streams, and the short ones dense in decisions.
    for (uint32_t seed = 1; seed <= 24; ++seed)
        Write(dir + "/hostile-" + std::to_string(seed) + ".mp3",
              zeph::test::HostileStream(seed, 20000 + seed * 500));
    for (uint32_t seed = 100; seed < 116; ++seed)
        Write(dir + "/hostile-small-" + std::to_string(seed) + ".mp3",
              zeph::test::HostileStream(seed, 1500, true));

    // The exactness tests' streams: false syncs that look into enciphered values.
    Write(dir + "/inexact-4-3.mp3", zeph::test::InexactStream(4, 3));
    Write(dir + "/inexact-2000-11.mp3", zeph::test::InexactStream(2000, 11));
    Write(dir + "/inexact-8000-11.mp3", zeph::test::InexactStream(8000, 11));

    // The memory tests' inputs, smaller: two 3 MiB runs of a sync that is
    // never confirmed, audio behind each; 512 KiB of 10-byte tags.
    Bytes runs;
    for (int r = 0; r < 2; ++r) {
        const Bytes run = SyncRun(size_t{3} << 20);
        runs.insert(runs.end(), run.begin(), run.end());
        runs.insert(runs.end(), audio.begin(), audio.end());
    }
    Write(dir + "/crafted-sync-runs.mp3", runs);
    Bytes tags;
    std::mt19937 rng(1);
    while (tags.size() < (size_t{512} << 10)) zeph::test::AppendTag(tags, 0, rng);
    tags.insert(tags.end(), audio.begin(), audio.end());
    Write(dir + "/crafted-tags.mp3", tags);
    if (big) {
        Bytes longRun = SyncRun(size_t{70} << 20);
        longRun.insert(longRun.end(), audio.begin(), audio.end());
        Write(dir + "/big-sync-run-70mib.mp3", longRun);
    }
    return 0;
}
