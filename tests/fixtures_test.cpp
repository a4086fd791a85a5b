// SPDX-License-Identifier: BSD-2-Clause
// Real MPEG audio made by public encoders, checked against an independent
// parser (libmpg123): every frame it reports is enciphered from offset 6
// unless the rules leave it in the clear, nothing else changes, and
// deciphering gives the file back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cipher/twofish.h"
#include "entry/state.h"
#include "header/key_block.h"
#include "mpeg/encipher.h"
#include "mpg123_frames.h"
#include "support/fixture_list.h"
#include "support/keyed.h"
#include "support/reference_host.h"
#include "support/test_util.h"
#include "zeph/zeph.h"

namespace zeph {
namespace {

using test::KeyedBy;

const std::string kFixtures = ZEPH_TEST_FIXTURES;

using test::FixtureFile;

TEST(FixtureList, NamesEveryFileInTheFolder)
{
    std::set<std::string> listed, present;
    for (const FixtureFile& f : test::kFixtureFiles) listed.insert(f.file);
    for (const auto& e : std::filesystem::directory_iterator(kFixtures))
        if (e.path().extension() == ".mp3") present.insert(e.path().filename().string());
    EXPECT_EQ(listed, present);
}

class RealAudio : public ::testing::TestWithParam<FixtureFile> {};

TEST_P(RealAudio, FramesEncipheredExactlyAndDecipherBack)
{
    const std::string path = kFixtures + "/" + GetParam().file;
    const std::vector<uint8_t> bytes = test::ReadFile(path);
    const std::vector<int32_t> original = test::ToValues(bytes);
    const size_t n = bytes.size();

    uint8_t hostKeys[32] = "5EC0DE7A11";
    std::vector<int32_t> enciphered = original;
    test::RunWholeStreamHost(enciphered, [&](int32_t* v, int32_t len) {
        return EncodeToZeph(99, nullptr, len, v, hostKeys);
    });

    // What the parser's frames say should have happened.
    const CipherState state = KeyedBy("5EC0DE7A11");
    std::vector<int32_t> want = original;
    int expectedFrames = 0;
    const auto frames = oracle::ListFrames(path);
    ASSERT_FALSE(frames.empty());
    for (const oracle::Frame& f : frames) {
        const size_t end = static_cast<size_t>(f.offset + f.length);
        const bool handled = GetParam().layer3 && (f.layer == 3);
        // A frame stays in the clear when neither the next sync nor the end
        // of the stream stands right behind it (a tag, junk).
        const bool confirmed = end == n || (end + 1 < n && bytes[end] == 0xFF && (bytes[end + 1] & 0xE0) == 0xE0);
        if (!handled || !confirmed) continue;
        const int blocks = f.length < 38 ? 1 : (f.version == 10 ? 5 : 2);
        EncryptBlocks(state, want.data() + f.offset + 6, blocks);
        ++expectedFrames;
    }
    if (GetParam().layer3)
        EXPECT_GE(expectedFrames, static_cast<int>(frames.size()) - 1);
    else
        EXPECT_EQ(expectedFrames, 0);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(enciphered[i], want[i]) << "first difference at byte " << i;

    std::vector<int32_t> deciphered = enciphered;
    test::RunWholeStreamHost(deciphered, [&](int32_t* v, int32_t len) { return DecipherFrames(state, v, len); });
    EXPECT_EQ(deciphered, original);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealAudio, ::testing::ValuesIn(test::kFixtureFiles),
                         [](const auto& param) {
                             std::string name = param.param.file;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(WholeFile, HeaderThenChunksThenBackWithTheRecoveredKey)
{
    const std::vector<uint8_t> bytes = test::ReadFile(kFixtures + "/mpeg1-l3-vbr.mp3");
    const std::vector<int32_t> original = test::ToValues(bytes);

    // Version 2: a key-encryption key set by an empty chunk call, a header.
    uint8_t hostKeys[32] = "7E57AB1E00";
    ASSERT_EQ(EncodeToZeph(99, nullptr, 0, nullptr, hostKeys), -1);
    int32_t header[26];
    ASSERT_EQ(EncodeToZeph(0, header, 0, nullptr, hostKeys), 1);
    std::vector<int32_t> stream = original;
    test::RunWholeStreamHost(stream, [&](int32_t* v, int32_t len) { return EncodeToZeph(99, nullptr, len, v, hostKeys); });
    EXPECT_NE(stream, original);

    // The player's side: the KeyBlock under the key-encryption key gives the
    // audio key.
    const CipherState kek = KeyedBy("7E57AB1E00");
    int32_t keyBlock[16];
    DecryptBlock(kek, 16, header + 10, keyBlock);
    for (int i = 0; i < 11; ++i) ASSERT_EQ(keyBlock[i], 0);
    uint8_t ks[kKeyStringSize] = {};
    SpellKeyBytes(keyBlock, ks);
    EXPECT_EQ(std::memcmp(ks, hostKeys, 10), 0);
    CipherState content{};
    SetKey(ks, content);
    test::RunWholeStreamHost(stream, [&](int32_t* v, int32_t len) { return DecipherFrames(content, v, len); });
    EXPECT_EQ(stream, original);
}

}  // namespace
}  // namespace zeph
