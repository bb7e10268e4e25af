// SPDX-License-Identifier: Apache-2.0
// The request payload on Parcel bytes: the number parser, the KEY=VALUE
// split, the intent record and the argument-word loop with its cursor.
#include <gtest/gtest.h>

#include "ArgumentVector.h"
#include "Hex.h"
#include "payload/ArgumentWords.h"
#include "payload/IntentRecord.h"
#include "payload/Number.h"

using namespace parcall;
using testsupport::ArgumentVector;
using testsupport::hexOf;
using testsupport::unspaced;

namespace {

struct NumberCase {
    const char* text;
    int32_t expected;
};

TEST(PayloadNumber, ParsesAsThirtyTwoBitAtoi) {
    const NumberCase cases[] = {
        {"42", 42},
        {"-5", -5},
        {"+7", 7},
        {" \t\n\v\f\r12", 12},
        {"12abc", 12},
        {"0x10", 0},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"- 5", 0},
        {"--1", 0},
        {"+-1", 0},
        {"1 2", 1},
        {"0000000000000000000042", 42},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"4294967296", INT32_MAX},
        {"99999999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-4294967296", INT32_MIN},
        {"-99999999999999999999999999", INT32_MIN},
    };
    for (const NumberCase& c : cases)
        EXPECT_EQ(parseInt32(c.text), c.expected) << '"' << c.text << '"';
}

TEST(PayloadNumber, StopsAtTheEndOfTheViewNotAtANul) {
    const char text[] = "1234";
    EXPECT_EQ(parseInt32(std::string_view(text, 2)), 12);
}

struct SplitCase {
    const char* word;
    const char* key;
    const char* value;  // nullptr: absent
};

TEST(PayloadIntent, SplitsLikeStrtokWithEquals) {
    const SplitCase cases[] = {
        {"action=VIEW", "action", "VIEW"},
        {"action", "action", nullptr},
        {"action=", "action", nullptr},
        {"action===", "action", nullptr},
        {"action==x", "action", "x"},
        {"data=a=b", "data", "a"},
        {"=action=x", "action", "x"},
        {"==k", "k", nullptr},
        {"", "", nullptr},
        {"=", "", nullptr},
        {"===", "", nullptr},
    };
    for (const SplitCase& c : cases) {
        const KeyValueWord split = splitKeyValueWord(c.word);
        EXPECT_EQ(split.key, c.key) << c.word;
        EXPECT_EQ(split.value.has_value(), c.value != nullptr) << c.word;
        if (split.value && c.value) {
            EXPECT_EQ(*split.value, c.value) << c.word;
        }
    }
}

// -1 for an absent text, as the record writes it.
constexpr const char* kAbsent = "ffffffff";
constexpr const char* kTail = "00000000 ffffffff";

std::string recordHex(const std::string& action, const std::string& data, const std::string& type,
                      const std::string& flags, const std::string& component) {
    return unspaced(action + data + type + flags + component + kTail);
}

struct IntentCase {
    std::vector<std::string> words;  // after "intent"
    std::string expectedHex;
    int expectedCursor;  // index into words
};

TEST(PayloadIntent, ReadsKeysUntilAWordWithoutOneAndAppendsTheRecord) {
    const std::string view = "04000000 56004900 45005700";  // "VIEW"
    const std::string a = "01000000 41000000";              // "A"
    const std::string b = "01000000 42000000";              // "B"
    const std::string zero = "00000000";
    const IntentCase cases[] = {
        {{}, recordHex(kAbsent, kAbsent, kAbsent, zero, kAbsent), 0},
        {{"action=VIEW", "launchFlags=16"},
         recordHex(view, kAbsent, kAbsent, "10000000", kAbsent),
         2},
        {{"action"}, recordHex(kAbsent, kAbsent, kAbsent, zero, kAbsent), 1},
        {{"action=A", "action=B"}, recordHex(b, kAbsent, kAbsent, zero, kAbsent), 2},
        {{"action=A", "action"}, recordHex(kAbsent, kAbsent, kAbsent, zero, kAbsent), 2},
        {{"action=A", "i32", "5"}, recordHex(a, kAbsent, kAbsent, zero, kAbsent), 3},
        {{"action=A", "intent", "action=B"}, recordHex(b, kAbsent, kAbsent, zero, kAbsent), 3},
        {{"action=A", "=", "data=B"}, recordHex(a, kAbsent, kAbsent, zero, kAbsent), 1},
        {{"", "action=A"}, recordHex(kAbsent, kAbsent, kAbsent, zero, kAbsent), 0},
        {{"categories=a,b", "categories", "categories=,,"},
         recordHex(kAbsent, kAbsent, kAbsent, zero, kAbsent),
         3},
        {{"data=A", "type=B", "component=A", "action=B"}, recordHex(b, a, b, zero, a), 4},
        {{"type="}, recordHex(kAbsent, kAbsent, kAbsent, zero, kAbsent), 1},
        {{"launchFlags=-1"}, recordHex(kAbsent, kAbsent, kAbsent, "ffffffff", kAbsent), 1},
        {{"launchFlags=5", "launchFlags"}, recordHex(kAbsent, kAbsent, kAbsent, zero, kAbsent), 2},
        {{"launchFlags=7", "launchFlags="}, recordHex(kAbsent, kAbsent, kAbsent, zero, kAbsent), 2},
        {{"launchFlags=4294967296"}, recordHex(kAbsent, kAbsent, kAbsent, "ffffff7f", kAbsent), 1},
        {{"launchFlags=0x10"}, recordHex(kAbsent, kAbsent, kAbsent, zero, kAbsent), 1},
        {{"launchFlags==3=9"}, recordHex(kAbsent, kAbsent, kAbsent, "03000000", kAbsent), 1},
        {{"ACTION=A", "Action=B"}, recordHex(kAbsent, kAbsent, kAbsent, zero, kAbsent), 2},
        {{"action="
          "\xc3\xa9"},
         recordHex("01000000 e9000000", kAbsent, kAbsent, zero, kAbsent),
         1},
    };
    for (const IntentCase& c : cases) {
        std::vector<std::string> words{"intent"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        ArgumentVector arguments(words);
        ArgumentCursor cursor(arguments.argc(), arguments.argv(), 1);
        Parcel request;
        encodeIntent(cursor, request);
        const std::string label = ::testing::PrintToString(c.words);
        EXPECT_EQ(hexOf(request), c.expectedHex) << label;
        EXPECT_EQ(cursor.position(), c.expectedCursor + 1) << label;
    }
}

TEST(PayloadIntent, OptionalTextIsMinusOneOrAString) {
    Parcel parcel;
    writeOptionalString16(parcel, std::nullopt);
    writeOptionalString16(parcel, std::string());
    writeOptionalString16(parcel, std::string("abc"));
    EXPECT_EQ(hexOf(parcel), unspaced("ffffffff 00000000 03000000 61006200 63000000"));
}

struct WordsCase {
    std::vector<std::string> words;  // after SERVICE and CODE
    std::string expectedHex;         // appended to the request
    int expectedCursor;              // index into words where reading stopped
    bool expectError;                // a bad word is returned
};

TEST(PayloadArgumentWords, AppendsInOrderAndStopsAtTheFirstBadWord) {
    const std::string emptyRecord = recordHex(kAbsent, kAbsent, kAbsent, "00000000", kAbsent);
    const WordsCase cases[] = {
        {{}, "", 0, false},
        {{"i32", "42"}, "2a000000", 2, false},
        {{"i32", "-5"}, "fbffffff", 2, false},
        {{"i32", "s16"}, "00000000", 2, false},
        {{"i32", "abc"}, "00000000", 2, false},
        {{"i32", "-2147483649"}, "00000080", 2, false},
        {{"s16", "hi"}, "02000000 68006900", 2, false},
        {{"s16", "abc"}, "03000000 61006200 63000000", 2, false},
        {{"s16", ""}, "00000000", 2, false},
        {{"s16", "i32"}, "03000000 69003300 32000000", 2, false},
        {{"s16", "\xf0\x9f\x98\x80"}, "02000000 3dd800de", 2, false},
        {{"null"}, "00000000 00000000", 1, false},
        {{"null", "null"}, "00000000 00000000 00000000 00000000", 2, false},
        {{"i32", "1", "s16", "x", "null"},
         "01000000 01000000 78000000 00000000 00000000",
         5,
         false},
        {{"intent"}, emptyRecord, 1, false},
        {{"i32", "7", "intent", "i32", "5"}, "07000000" + emptyRecord, 5, false},
        {{"intent", "action=A", "="},
         recordHex("01000000 41000000", kAbsent, kAbsent, "00000000", kAbsent),
         2,
         true},
        {{"i32"}, "", 1, true},
        {{"s16"}, "", 1, true},
        {{"i32", "1", "i32"}, "01000000", 3, true},
        {{""}, "", 0, true},
        {{"I32", "1"}, "", 0, true},
        {{"bogus"}, "", 0, true},
        {{"i32", "1", "bogus", "i32", "2"}, "01000000", 2, true},
        {{"null", "-h"}, "00000000 00000000", 1, true},
    };
    for (const WordsCase& c : cases) {
        std::vector<std::string> words{"call", "S", "1"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        ArgumentVector arguments(words);
        ArgumentCursor cursor(arguments.argc(), arguments.argv(), 3);
        Parcel request;
        const bool bad = encodeArgumentWords(cursor, request).has_value();
        const std::string label = ::testing::PrintToString(c.words);
        EXPECT_EQ(hexOf(request), unspaced(c.expectedHex)) << label;
        EXPECT_EQ(cursor.position(), c.expectedCursor + 3) << label;
        EXPECT_EQ(bad, c.expectError) << label;
    }
}

}  // namespace
