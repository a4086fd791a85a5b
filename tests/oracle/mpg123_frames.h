// SPDX-License-Identifier: BSD-2-Clause
// Test oracle: lists the MPEG audio frames that libmpg123's parser finds in a
// file. Used by tests to cross-check Zeph's own frame scanner.
#pragma once

#include <string>
#include <vector>

namespace oracle {

struct Frame {
    long offset;     // absolute byte offset of the frame header in the file
    long length;     // whole frame in bytes: header + CRC (if any) + body
    int version;     // 10 = MPEG-1, 20 = MPEG-2, 25 = MPEG-2.5
    int layer;       // 1, 2 or 3
    int bitrate;     // kbit/s
    int sampleRate;  // Hz
};

// Returns every frame libmpg123 parses, in file order. The Xing/Info/LAME
// frame at the start of a stream is reported as an ordinary frame
// (MPG123_IGNORE_INFOFRAME). A leading ID3v2 tag, junk before the first
// frame and a trailing ID3v1 tag are skipped by libmpg123 and never show up;
// an incomplete last frame is not reported.
// Throws std::runtime_error if the file cannot be opened or libmpg123 fails.
// quiet=false lets libmpg123 print its warnings to stderr.
std::vector<Frame> ListFrames(const std::string& path, bool quiet = true);

// What a player makes of a file: the audio frames libmpg123 decodes (a
// Xing/Info/LAME frame is taken as such and not counted) and the samples
// they decode to over the sampling rate, without gapless trimming, in
// seconds.
struct Playback {
    long frames = 0;
    double seconds = 0;
};
Playback Play(const std::string& path);

}  // namespace oracle
