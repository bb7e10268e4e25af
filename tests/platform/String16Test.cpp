// SPDX-License-Identifier: Apache-2.0
// String16 from 8-bit text: UTF-8 decoding of valid characters of every
// length, one U+FFFD per maximal ill-formed subpart, the stop at the
// terminating NUL, and ordering by UTF-16 code units.
#include <gtest/gtest.h>

#include <string>

#include "platform/String16.h"
#include "tests/platform/TestHelpers.h"

namespace parcall {
namespace {

// Text given as a C string: bytes after a NUL would complete a sequence or
// add characters if decoding went on past it.
TEST(String16Decode, EachCharacterOrIllFormedSubpartUpToTheNul) {
    const struct {
        const char* name;
        const char* utf8;
        std::u16string units;
    } cases[] = {
        {"empty", "", u""},
        {"ASCII", "hello.World_1", u"hello.World_1"},
        {"highest one-byte", "\x7F", u"\u007F"},
        {"lowest two-byte", "\xC2\x80", u"\u0080"},
        {"two-byte", "\xC3\xA9", u"\u00E9"},
        {"highest two-byte", "\xDF\xBF", u"\u07FF"},
        {"lowest three-byte", "\xE0\xA0\x80", u"\u0800"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"just below the surrogates", "\xED\x9F\xBF", u"\uD7FF"},
        {"just above the surrogates", "\xEE\x80\x80", u"\uE000"},
        {"highest three-byte", "\xEF\xBF\xBF", u"\uFFFF"},
        {"lowest four-byte", "\xF0\x90\x80\x80", u"\U00010000"},
        {"four-byte emoji", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", u"a\u00E9\u20AC\U0001F600z"},
        {"ASCII up to the NUL", "a\0bc", u"a"},
        {"nothing before the NUL", "\0a", u""},
        // One U+FFFD per maximal ill-formed subpart.
        {"truncated three-byte at the end", "\xE2\x82", u"\uFFFD"},
        {"truncated three-byte before ASCII A", "\xE2\x82\x41", u"\uFFFDA"},
        {"truncated two-byte at the end", "\xC2", u"\uFFFD"},
        {"truncated four-byte at the end", "\xF0\x9F\x98", u"\uFFFD"},
        {"truncated four-byte before ASCII A", "\xF0\x9F\x41", u"\uFFFDA"},
        {"truncated sequence before a valid one", "\xC2\xC3\xA9", u"\uFFFD\u00E9"},
        {"truncated four-byte before a valid four-byte", "\xF0\x9F\xF0\x9F\x98\x80",
         u"\uFFFD\U0001F600"},
        {"truncated two-byte at a NUL", "\xC3\0\xA9", u"\uFFFD"},
        {"truncated three-byte at a NUL", "\xE2\x82\0\xACX", u"\uFFFD"},
        {"truncated four-byte at a NUL", "\xF0\x9F\x98\0\x80X", u"\uFFFD"},
        {"lone continuation 0x80", "\x80", u"\uFFFD"},
        {"lone continuation 0xBF", "\xBF", u"\uFFFD"},
        {"continuations between ASCII a and b", "a\x80\x80\x62", u"a\uFFFD\uFFFDb"},
        {"overlong two-byte C0 AF", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong two-byte C1 BF", "\xC1\xBF", u"\uFFFD\uFFFD"},
        {"overlong three-byte E0 80 AF", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"overlong four-byte F0 80 80 AF", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"encoded high surrogate ED A0 80", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded low surrogate ED BF BF", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lead F5", "\xF5", u"\uFFFD"},
        {"lead F5 with continuations", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"five-byte form", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"bytes FE and FF", "\xFE\xFF", u"\uFFFD\uFFFD"},
        {"bad byte inside a sequence", "\xE2\x28\xA1", u"\uFFFD(\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(String16(c.units.data(), c.units.size()), String16(c.utf8)) << c.name;
        // Valid text comes back byte for byte.
        if (c.units.find(u'\uFFFD') == std::u16string::npos) {
            EXPECT_EQ(c.utf8, String16(c.utf8).toUtf8()) << c.name;
        }
    }
}

TEST(String16Utf8, ABoundedTextEndsAtItsLengthNotAtANul) {
    EXPECT_EQ(String16(u"a\0b", 3), String16::fromUtf8(std::string_view("a\0bc", 3)));
    // Cut inside a character: the end counts as the byte that breaks it.
    EXPECT_EQ(String16(u"\uFFFD", 1), String16::fromUtf8(std::string_view("\xE2\x82\xAC", 2)));
}

TEST(String16Utf8, UnpairedSurrogatesBecomeReplacementCharacters) {
    const struct {
        const char* name;
        std::u16string units;
        const char* utf8;
    } cases[] = {
        {"lone high at the end", u"a\xD83D", "a\xEF\xBF\xBD"},
        {"lone low", u"\xDE00z", "\xEF\xBF\xBDz"},
        {"high before a non-low", u"\xD83Dx", "\xEF\xBF\xBDx"},
        {"two highs then a low", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.utf8, String16(c.units).toUtf8()) << c.name;
}

TEST(String16Compare, OrdersByCodeUnits) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    const Case cases[] = {
        {"", "a"},
        {"Z", "a"},
        {"a", "aa"},
        {"a.B", "a.b"},
        {"z", "\xC3\xA9"},
        // U+10000 is D800 DC00 in code units, below U+FFFD although its code
        // point is above it.
        {"\xF0\x90\x80\x80", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        const String16 lower(c.lower);
        const String16 higher(c.higher);
        EXPECT_TRUE(lower < higher) << c.lower << " < " << c.higher;
        EXPECT_FALSE(higher < lower) << c.lower << " < " << c.higher;
        EXPECT_NE(lower, higher);
    }
    EXPECT_FALSE(String16("a.B") < String16("a.B"));
    EXPECT_EQ(String16("a.B"), String16(u"a.B", 3));
}

}  // namespace
}  // namespace parcall
