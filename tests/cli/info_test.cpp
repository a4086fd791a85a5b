// SPDX-License-Identifier: BSD-2-Clause
// What zeph info and encode say about a stream, through the built program:
// the frames and duration a player finds (libmpg123 as the oracle), how many
// frames are enciphered and how many stay clear, streams the format does not
// encipher named for what they are, and file names that survive JSON.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mpg123_frames.h"
#include "support/fixture_list.h"
#include "support/run_program.h"
#include "support/scratch.h"
#include "support/test_keys.h"

namespace zeph::test {
namespace {

// A number field of a JSON object, by its name (names are unique here).
double Field(const std::string& json, const std::string& name)
{
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) throw std::runtime_error("no field " + name + " in " + json);
    return std::stod(json.substr(at + key.size()));
}

// Each fixture whose stream the format enciphers, as a test of its own (the
// suite runs under valgrind too, where they share the cores).
class EveryEncipherable : public ::testing::TestWithParam<FixtureFile> {};

TEST_P(EveryEncipherable, InfoReportsWhatAPlayerFinds)
{
    const std::string file = GetParam().file;
    if (!GetParam().layer3) GTEST_SKIP() << "not enciphered: StreamsTheFormatDoesNotEncipherAreNamed";
    if (!fs::exists(kFixtures + "/" + file)) GTEST_SKIP() << "made only where ffmpeg has libmp3lame";
    TempDir d;
    const std::string path = kFixtures + "/" + file;
    const oracle::Playback play = oracle::Play(path);
    const Ran plain = RunProgram({"info", path, "--json"});
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(Field(plain.out, "audio"), play.frames) << plain.out;
    // The duration is that of the samples decoded, whatever a Xing/Info
    // frame says: in a file cut inside its last frame, that frame is not
    // there to play.
    const bool cut = file == "truncated-mid-frame.mp3";
    EXPECT_NEAR(Field(plain.out, "durationSeconds"), play.seconds, 0.0006) << plain.out;
    if (cut) {
        EXPECT_NE(plain.out.find("\"infoFrameDisagrees\":true"), std::string::npos) << plain.out;
    }
    if (cut) {
        EXPECT_EQ(Field(plain.out, "endsInsideFrame"), 32599) << plain.out;
    }

    // Every frame a player finds (the Info frame too) is enciphered or
    // stays clear, and only the last one before a trailing tag stays clear.
    const bool infoFrame = plain.out.find("\"infoFrame\":null") == std::string::npos;
    EXPECT_EQ(Field(plain.out, "enciphered") + Field(plain.out, "clear"), play.frames + (infoFrame ? 1 : 0))
        << plain.out;
    const double clear = file == "mpeg1-l3-id3v1.mp3" ? 1 : 0;
    EXPECT_EQ(Field(plain.out, "clear"), clear) << plain.out;
    EXPECT_EQ(Field(plain.out, "clearBeforeTag"), clear) << plain.out;

    // A Zeph file opened with its key reads the same; without it, its
    // enciphered Info frame cannot be told from audio.
    ASSERT_EQ(RunProgram({"encode", path, "-o", d / "z.zeph", "--kek", kKek, "--force"}).code, 0);
    const Ran keyed = RunProgram({"info", d / "z.zeph", "--json", "--kek", kKek});
    ASSERT_EQ(keyed.code, 0) << keyed.err;
    for (const char* name : {"audio", "durationSeconds", "enciphered", "clear", "clearBeforeTag"})
        EXPECT_EQ(Field(keyed.out, name), Field(plain.out, name)) << name << "\n" << keyed.out;
    const Ran hidden = RunProgram({"info", d / "z.zeph", "--json"});
    ASSERT_EQ(hidden.code, 0) << hidden.err;
    EXPECT_EQ(Field(hidden.out, "enciphered"), Field(plain.out, "enciphered")) << hidden.out;
    if (infoFrame) {
        EXPECT_NE(hidden.out.find("\"infoFrameHidden\":true"), std::string::npos) << hidden.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Info, EveryEncipherable, ::testing::ValuesIn(kFixtureFiles), [](const auto& param) {
    std::string name = param.param.file;
    name = name.substr(0, name.find('.'));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

TEST(Info, TheTextSaysWhatStaysClearAndWhy)
{
    const Ran r = RunProgram({"info", kFixtures + "/mpeg1-l3-id3v1.mp3"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  ID3v1 tag:  128 bytes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  audio:      78 frames, behind an Info frame\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  duration:   2.038 s\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  share:      enciphered: 78 of 78 audio frames\n"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("  enciphers:  78 frames (MPEG-1 Layer III 78, MPEG-2 0, MPEG-2.5 0), the Info frame "
                   "included\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("  clear:      1 frame (1 before a trailing tag: no frame sync follows to confirm it)\n"),
        std::string::npos)
        << r.out;
}

// Streams without a frame the format enciphers: encode and info both fail
// and say what the file holds.
TEST(Info, StreamsTheFormatDoesNotEncipherAreNamed)
{
    TempDir d;
    std::string wav = "RIFF\x24\x10\x00\x00WAVEfmt ";
    wav.append(std::string(4096, '\0'));
    Write(d / "tone.wav", FromStr(wav));
    Write(d / "song.flac", FromStr("fLaC" + std::string(2000, '\x11')));
    Write(d / "notes.txt", FromStr("nothing to hear here\n"));
    struct Case {
        std::string file, says;
    };
    std::vector<Case> cases = {
        {d / "tone.wav", "a RIFF file, not MPEG audio"},
        {d / "song.flac", "a FLAC file, not MPEG audio"},
        {d / "notes.txt", "no MPEG audio frames found"},
    };
    for (const FixtureFile& f : kFixtureFiles)
        if (!f.layer3) cases.push_back({kFixtures + "/" + f.file, f.refusal});
    ASSERT_EQ(cases.size(), 5u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"info", c.file},
                                                   {"info", c.file, "--json"},
                                                   {"encode", c.file, "-o", d / "x.zeph", "--kek", kKek}}) {
            const Ran r = RunProgram(args);
            EXPECT_EQ(r.code, 1) << args[0];
            EXPECT_EQ(r.err, "zeph: " + c.file + ": " + c.says + "\n") << args[0];
            EXPECT_EQ(r.out, "") << args[0];
        }
        EXPECT_FALSE(fs::exists(d / "x.zeph"));
    }
}

// What players make of streams with more around them (players/): the frames
// libmpg123 decodes, their duration, the tags; and every one encodes, its
// audio enciphered but for the last frame the format cannot confirm.
TEST(Info, CountsWhatAPlayerDecodes)
{
    TempDir d;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(kFixtures + "/players")) files.push_back(e.path().string());
    for (const FixtureFile& f : kFixtureFiles)
        if (f.layer3 && fs::exists(kFixtures + "/" + f.file)) files.push_back(kFixtures + "/" + f.file);
    ASSERT_GT(files.size(), 15u);
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const oracle::Playback play = oracle::Play(path);
        const Ran r = RunProgram({"info", path, "--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Field(r.out, "audio"), play.frames) << r.out;
        EXPECT_NEAR(Field(r.out, "durationSeconds"), play.seconds, 0.0006) << r.out;
        const Ran e = RunProgram({"encode", path, "-o", d / "x.zeph", "--kek", kKek, "--force", "-v"});
        EXPECT_EQ(e.code, 0) << e.err;
        EXPECT_NE(e.err.find(": enciphered: " + std::to_string(play.frames) + " of " +
                             std::to_string(play.frames) + " audio frames\n"),
                  std::string::npos)
            << e.err;
    }
    const std::string p = kFixtures + "/players/";
    // Four files one after another: the first Info frame counts only the first.
    Ran r = RunProgram({"info", p + "four-concatenated.mp3"});
    EXPECT_NE(
        r.out.find("  duration:   1.228 s (the Info frame says 11 frames, 0.287 s: it disagrees with the "
                   "frames counted)\n"),
        std::string::npos)
        << r.out;
    // The size counts the tag's footer.
    r = RunProgram({"info", p + "id3v24-footer.mp3"});
    EXPECT_NE(r.out.find("  ID3v2 tag:  36 bytes\n"), std::string::npos) << r.out;
    for (const char* junk : {"zero-padded-end.mp3", "text-after-end.mp3"}) {
        r = RunProgram({"info", p + junk});
        EXPECT_NE(r.out.find("  clear:      1 frame (1 before padding or junk: no frame sync follows to "
                             "confirm it)\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  share:      enciphered: 11 of 11 audio frames\n"), std::string::npos)
            << r.out;
    }
}

// Files whose audio would stay mostly in the clear (refused/, and this very
// program): encode refuses them, writes nothing, and says what they are;
// --allow-partial encodes those with a frame to encipher, with a warning.
TEST(Info, EncodeRefusesWhatWouldStayMostlyClear)
{
    TempDir d;
    const std::string r = kFixtures + "/refused/";
    struct Case {
        std::string file, says;
        std::string partial = "";          // the share --allow-partial reports, "" where it cannot help
        bool sameWithAllowPartial = true;  // false: whether it has a false frame varies by build
    };
    const Case cases[] = {
        {r + "wave.wav", "a RIFF/WAVE file, not MPEG audio"},
        {r + "flac.flac", "a FLAC file, not MPEG audio"},
        {r + "ogg-flac.ogg", "an Ogg file, not MPEG audio"},
        {r + "adts.aac", "an ADTS AAC stream, not MPEG audio"},
        {r + "iso-media.m4a", "an ISO media file (MP4, M4A), not MPEG audio"},
        {r + "wave.wav.gz", "a gzip file, not MPEG audio"},
        {r + "layer2.mp2", "MPEG-1 Layer II: not a stream this format enciphers"},
        {r + "free-format-400k.mp3", "free-format bit rate: not supported"},
        {r + "layer3-then-layer2.mp3", "only 11 of 21 audio frames could be enciphered",
         "enciphered: 11 of 21 audio frames"},
        {r + "wave-then-mp3-frames.wav", "a RIFF/WAVE file, not MPEG audio",
         "enciphered: 7 of 7 audio frames"},
        {r + "layer2-one-layer3-frame.mp3", "MPEG-1 Layer II: not a stream this format enciphers",
         "enciphered: 1 of 10 audio frames"},
        // Its false frames change with each build (some have none at all):
        // only the refusal is checked.
        {ZEPH_CLI, "an ELF executable, not MPEG audio", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Ran e = RunProgram({"encode", c.file, "-o", d / "x.zeph", "--kek", kKek});
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.err, "zeph: " + c.file + ": " + c.says + "\n");
        EXPECT_FALSE(fs::exists(d / "x.zeph"));
        if (!c.sameWithAllowPartial) continue;
        e = RunProgram({"encode", c.file, "-o", d / "x.zeph", "--kek", kKek, "--allow-partial"});
        if (c.partial.empty()) {
            EXPECT_EQ(e.code, 1);
            EXPECT_FALSE(fs::exists(d / "x.zeph"));
            continue;
        }
        EXPECT_EQ(e.code, 0) << e.err;
        const std::string warning =
            "zeph: warning: " + c.file + ": " + c.says + "; encoded as asked (--allow-partial), " + c.partial;
        EXPECT_EQ(e.err.rfind(warning, 0), 0u) << e.err;
        EXPECT_EQ(e.err.find('\n'), e.err.size() - 1) << e.err;
        EXPECT_TRUE(fs::exists(d / "x.zeph"));
        fs::remove(d / "x.zeph");
        // info says the same of it.
        const Ran i = RunProgram({"info", c.file});
        EXPECT_NE(i.out.find("  share:      " + c.partial), std::string::npos) << i.out;
        EXPECT_NE(i.out.find(" (encode refuses it: " + c.says + ")\n"), std::string::npos) << i.out;
    }
    // Standard output has the bytes before the end shows what they are: the
    // refusal says not to keep them.
    const Ran e = RunProgram({"encode", r + "wave.wav", "-c", "--kek", kKek});
    EXPECT_EQ(e.code, 1);
    EXPECT_FALSE(e.out.empty());
    EXPECT_EQ(e.err, "zeph: " + r +
                         "wave.wav: a RIFF/WAVE file, not MPEG audio; what was written to stdout leaves "
                         "the audio in the clear: discard it\n");
}

// A name that is not UTF-8 comes out of --json so that it can be had back:
// each stray byte as the lone surrogate U+DC00 + byte; well-formed UTF-8 as
// it is; encoded surrogates and overlong forms are stray bytes too.
TEST(Info, JsonNamesCanBeHadBackExactly)
{
    TempDir d;
    struct Case {
        std::string name, json;
    };
    const Case cases[] = {
        {"bad\xFFname.mp3", "bad\\udcffname.mp3"},
        {"caf\xC3\xA9.mp3", "caf\xC3\xA9.mp3"},
        {"q\"\\\n.mp3", "q\\\"\\\\\\u000a.mp3"},
        {"sur\xED\xA0\x80.mp3", "sur\\udced\\udca0\\udc80.mp3"},
        {"over\xC0\xAF\xE0\x80\xAF.mp3", "over\\udcc0\\udcaf\\udce0\\udc80\\udcaf.mp3"},
        {"cut\xE2\x82.mp3", "cut\\udce2\\udc82.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        fs::copy_file(kFixtures + "/sample.mp3", d / c.name);
        const Ran r = RunProgram({"info", d / c.name, "--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.rfind("{\"file\":\"" + d / c.json + "\",", 0), 0u) << r.out;
    }
}

}  // namespace
}  // namespace zeph::test
