// SPDX-License-Identifier: BSD-2-Clause
// list_frames: prints the MPEG frames libmpg123 finds in each file, one per
// line: "offset length version layer bitrate rate" (version 10/20/25,
// bitrate in kbit/s, rate in Hz). With several files, each list is preceded
// by "# FILE". -v lets libmpg123 print its warnings.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "mpg123_frames.h"

int main(int argc, char** argv) {
    bool quiet = true;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            quiet = false;
        } else {
            files.emplace_back(argv[i]);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [-v] FILE...\n", argv[0]);
        return 2;
    }
    int rc = 0;
    for (const auto& file : files) {
        try {
            const auto frames = oracle::ListFrames(file, quiet);
            if (files.size() > 1) std::printf("# %s\n", file.c_str());
            for (const auto& f : frames) {
                std::printf("%ld %ld %d %d %d %d\n", f.offset, f.length, f.version, f.layer,
                            f.bitrate, f.sampleRate);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            rc = 1;
        }
    }
    return rc;
}
