// SPDX-License-Identifier: BSD-2-Clause
// The files in tests/fixtures (README.md there says how each was made), one
// list for every suite that runs them: the library's fixture test, the
// program's end-to-end test. fixtures_test checks that the list and the
// folder agree.
#pragma once

#include <ostream>

namespace zeph::test {

struct FixtureFile {
    const char* file;
    bool layer3;               // false: a stream the library leaves alone and the program refuses
    const char* refusal = "";  // what the program says refusing it
};

inline constexpr FixtureFile kFixtureFiles[] = {
    {"mpeg1-l3-cbr128.mp3", true},
    {"mpeg1-l3-vbr.mp3", true},
    {"mpeg2-l3-24k.mp3", true},
    {"mpeg25-l3-8k.mp3", true},
    {"mpeg1-l3-crc.mp3", true},
    {"mpeg1-l3-id3v2.mp3", true},
    {"mpeg1-l3-id3v1.mp3", true},
    {"mpeg1-l2.mp3", false, "MPEG-1 Layer II: not a stream this format enciphers"},
    {"ffmpeg-l3.mp3", true},
    {"ffmpeg-vbr-xing.mp3", true},
    {"junk-before-frames.mp3", true},
    {"truncated-mid-frame.mp3", true},
    {"sample.mp3", true},
    {"mpeg1-l3-free-format.mp3", false, "free-format bit rate: not supported"},
};

// gtest prints a parameter by its file name.
inline void PrintTo(const FixtureFile& f, std::ostream* os)
{
    *os << f.file;
}

}  // namespace zeph::test
