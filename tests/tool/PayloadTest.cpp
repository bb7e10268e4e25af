// SPDX-License-Identifier: Apache-2.0
// The number parser of the command line, and the cursor's one case that a
// run cannot reach. The argument words, the intent record and where they
// leave the cursor are checked against the word rules as tests/fuzz reads
// them on its own (checkArgumentEncoding, its edge words and inputs).
#include <gtest/gtest.h>

#include "payload/ArgumentCursor.h"
#include "payload/Number.h"

using namespace parcall;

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

// main starts the cursor where the option scan stopped, which for an empty
// argument vector (argc 0, and optind 1) lies past the end. Linux hands a
// program started that way one empty word instead, so no run gets here.
TEST(PayloadCursor, StartedPastTheEndHasNoWordLeft) {
    char* const none[] = {nullptr};
    const ArgumentCursor cursor(0, none, 1);
    EXPECT_TRUE(cursor.atEnd());
    EXPECT_EQ(cursor.wordsLeft(), 0);
}

}  // namespace
