// SPDX-License-Identifier: BSD-2-Clause
// The rule by which folders that do not tell case apart compare names.
#include <gtest/gtest.h>

#include "case_fold.h"

namespace zeph::host {
namespace {

TEST(CaseFold, NamesThatDifferOnlyInCaseFoldAlike)
{
    const struct {
        const char *a, *b;
    } same[] = {
        {"Song.zeph", "song.ZEPH"},
        {"\xC3\x89t\xC3\xA9.zeph", "\xC3\xA9T\xC3\x89.zeph"},  // Été, éTÉ
        {"\xC3\xBF", "\xC5\xB8"},                              // ÿ, Ÿ
        {"\xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         "\xC5\x82\xC3\x93"
         "D\xC5\xB9"},  // Łódź, łÓDŹ
        {"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", "\xCF\x83\xCE\x9F\xCE\xA6\xCE\xAF\xCE\x91"},
        {"\xD0\x9F\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F", "\xD0\xBF\xD0\x95\xD0\xA1\xD0\x9D\xD0\xAF"},  // Песня
        {"\xD1\x91", "\xD0\x81"},                                                                  // ё, Ё
    };
    for (const auto& c : same) EXPECT_EQ(FoldedCase(c.a), FoldedCase(c.b)) << c.a << " " << c.b;
    const struct {
        const char *a, *b;
    } differ[] = {
        {"song1.zeph", "song2.zeph"},
        {"a\xC3\x97", "a\xC3\xB7"},  // × and ÷ are no letters
        {"e", "\xC3\xA9"},           // no accent taken off
        {"\xFF\xFE", "\xFF\xFF"},    // not UTF-8: byte for byte
    };
    for (const auto& c : differ) EXPECT_NE(FoldedCase(c.a), FoldedCase(c.b)) << c.a << " " << c.b;
    EXPECT_EQ(FoldedCase("a\xFF"
                         "b"),
              "A\xFF"
              "B");
}

}  // namespace
}  // namespace zeph::host
