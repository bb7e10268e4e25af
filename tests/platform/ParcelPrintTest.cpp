// SPDX-License-Identifier: Apache-2.0
// The text a parcel prints for a person (byte count, rows of little-endian
// words with offsets and printable ASCII, the empty and failed cases), and
// how TextOutput renders an unsigned number.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PrintedText.h"
#include "WireBytes.h"
#include "platform/Parcel.h"
#include "platform/TextOutput.h"
#include "tests/platform/TestHelpers.h"

namespace parcall {
namespace {

using testsupport::CapturingOutput;
using testsupport::printOf;

std::string printedBytes(const std::vector<uint8_t>& bytes) {
    return printOf(testsupport::parcelOf(bytes));
}

TEST(ParcelPrint, EmptyParcel) {
    EXPECT_EQ("Parcel(empty)", printOf(Parcel()));
}

TEST(ParcelPrint, InterfaceTokenAndInt32FillOneRow) {
    Parcel parcel;
    parcel.writeInterfaceToken(String16("a.B"));
    parcel.writeInt32(42);
    EXPECT_EQ(
        "Parcel(16 bytes)\n"
        "  0x0000: 00000003 002e0061 00000042 0000002a '....a...B...*...'",
        printOf(parcel));
}

TEST(ParcelPrint, PartialLastWordShowsOnlyItsBytes) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{0x01, 0x02, 0x03, 0x04, 0x7e},
         "Parcel(5 bytes)\n"
         "  0x0000: 04030201       7e                   '....~'"},
        {{0x01, 0x02, 0x03, 0x04, 0x41, 0x42},
         "Parcel(6 bytes)\n"
         "  0x0000: 04030201     4241                   '....AB'"},
        {{0x01, 0x02, 0x03, 0x04, 0x41, 0x42, 0x43},
         "Parcel(7 bytes)\n"
         "  0x0000: 04030201   434241                   '....ABC'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, printedBytes(c.bytes)) << c.bytes.size() << " bytes";
    }
}

TEST(ParcelPrint, SecondRowStartsAtOffset0x10AndAsciiMarksUnprintableBytes) {
    // 0x1f and 0x7f..0xff and NUL are unprintable; 0x20 and 0x7e are printable.
    const std::vector<uint8_t> bytes = {0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 0x00, 0x41, 'p',  'a',
                                        'r',  'c',  'e',  'l',  '!',  '!',  0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(
        "Parcel(20 bytes)\n"
        "  0x0000: 7f7e201f 4100ff80 63726170 21216c65 '. ~....Aparcel!!'\n"
        "  0x0010: 04030201                            '....'",
        printedBytes(bytes));
}

TEST(ParcelPrint, ExactlyTwoFullRowsHaveNoThirdRow) {
    Parcel parcel;
    for (int32_t i = 0; i < 8; ++i) parcel.writeInt32(i);
    EXPECT_EQ(
        "Parcel(32 bytes)\n"
        "  0x0000: 00000000 00000001 00000002 00000003 '................'\n"
        "  0x0010: 00000004 00000005 00000006 00000007 '................'",
        printOf(parcel));
}

TEST(ParcelPrint, FailedTransactionNamesItsStatus) {
    struct Case {
        Status status;
        const char* text;
    };
    const Case cases[] = {
        {STATUS_PEER_GONE, "Parcel(transaction failed: STATUS_PEER_GONE (-32), empty)"},
        {STATUS_TIMED_OUT, "Parcel(transaction failed: STATUS_TIMED_OUT (-110), empty)"},
    };
    for (const Case& c : cases) {
        Parcel reply;
        reply.setTransactionError(c.status);
        EXPECT_EQ(c.text, printOf(reply));
    }
}

TEST(TextOutputNumber, UnsignedIntInDecimal) {
    struct Case {
        unsigned int number;
        const char* text;
    };
    const Case cases[] = {
        {0u, "0"}, {7u, "7"}, {10u, "10"}, {1000000u, "1000000"}, {4294967295u, "4294967295"},
    };
    for (const Case& c : cases) {
        CapturingOutput out;
        out << c.number;
        EXPECT_EQ(c.text, out.text());
    }
}

TEST(TextOutputNumber, ChainsIntoTheSameStream) {
    CapturingOutput out;
    out << 1u << 23u << 0u;
    EXPECT_EQ("1230", out.text());
}

}  // namespace
}  // namespace parcall
