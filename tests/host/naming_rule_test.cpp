// SPDX-License-Identifier: BSD-2-Clause
// The output naming rule as a string function, on each system's
// separators: Windows ends a folder's name at '\' too, Linux takes it as a
// character of the name. Built into the Windows unit tests as well.
#include <gtest/gtest.h>

#include "naming.h"

namespace zeph::host {
namespace {

TEST(NamingRule, TheLastPartFollowsTheSystemsSeparators)
{
    // A folder with a dot in its name: only the file's own part decides
    // whether .mp3 is put back.
#if defined(_WIN32)
    EXPECT_EQ(DecodedName("music.old\\song.zeph"), "music.old\\song.mp3");
    EXPECT_EQ(EncodedName("dir\\x.zeph\\song"), "dir\\x.zeph\\song.zeph");
#else
    EXPECT_EQ(DecodedName("music.old\\song.zeph"), "music.old\\song");
    EXPECT_EQ(EncodedName("dir\\x.zeph\\song"), "dir\\x.zeph\\song.zeph");
#endif
    EXPECT_EQ(DecodedName("music.old/song.zeph"), "music.old/song.mp3");
    EXPECT_EQ(EncodedName("x.zeph/song"), "x.zeph/song.zeph");
}

}  // namespace
}  // namespace zeph::host
