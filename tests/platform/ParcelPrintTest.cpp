// SPDX-License-Identifier: Apache-2.0
// The text a parcel prints for a person: byte count, rows of little-endian
// words with offsets and printable ASCII, the empty and failed cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "PrintedText.h"
#include "WireBytes.h"
#include "platform/Parcel.h"
#include "tests/platform/TestHelpers.h"

namespace parcall {
namespace {

using testsupport::parcelOf;
using testsupport::printOf;

// What a parcel prints, written out by hand: the byte count, then rows of
// 16 bytes as little-endian words with their offset and the printable ASCII
// of them (0x20 to 0x7e; every other byte a dot), the last word only as
// many bytes as it has; or the status of a failed transaction.
TEST(ParcelPrint, RowsOfWordsWithOffsetsAndAscii) {
    Parcel tokenAndInt;
    tokenAndInt.writeInterfaceToken(String16("a.B"));
    tokenAndInt.writeInt32(42);
    Parcel twoRows;
    for (int32_t i = 0; i < 8; ++i) twoRows.writeInt32(i);
    Parcel peerGone;
    peerGone.setTransactionError(STATUS_PEER_GONE);
    Parcel timedOut;
    timedOut.setTransactionError(STATUS_TIMED_OUT);
    const struct {
        Parcel parcel;
        const char* text;
    } cases[] = {
        {Parcel(), "Parcel(empty)"},
        {tokenAndInt,
         "Parcel(16 bytes)\n"
         "  0x0000: 00000003 002e0061 00000042 0000002a '....a...B...*...'"},
        {parcelOf({0x01, 0x02, 0x03, 0x04, 0x7e}),
         "Parcel(5 bytes)\n"
         "  0x0000: 04030201       7e                   '....~'"},
        {parcelOf({0x01, 0x02, 0x03, 0x04, 0x41, 0x42}),
         "Parcel(6 bytes)\n"
         "  0x0000: 04030201     4241                   '....AB'"},
        {parcelOf({0x01, 0x02, 0x03, 0x04, 0x41, 0x42, 0x43}),
         "Parcel(7 bytes)\n"
         "  0x0000: 04030201   434241                   '....ABC'"},
        {parcelOf({0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 0x00, 0x41, 'p',  'a',
                   'r',  'c',  'e',  'l',  '!',  '!',  0x01, 0x02, 0x03, 0x04}),
         "Parcel(20 bytes)\n"
         "  0x0000: 7f7e201f 4100ff80 63726170 21216c65 '. ~....Aparcel!!'\n"
         "  0x0010: 04030201                            '....'"},
        {twoRows,
         "Parcel(32 bytes)\n"
         "  0x0000: 00000000 00000001 00000002 00000003 '................'\n"
         "  0x0010: 00000004 00000005 00000006 00000007 '................'"},
        {peerGone, "Parcel(transaction failed: STATUS_PEER_GONE (-32), empty)"},
        {timedOut, "Parcel(transaction failed: STATUS_TIMED_OUT (-110), empty)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, printOf(c.parcel));
}

}  // namespace
}  // namespace parcall
