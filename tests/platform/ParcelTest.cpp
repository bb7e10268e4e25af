// SPDX-License-Identifier: Apache-2.0
// Parcel values as bytes: the exact layout each write produces and reading
// the values back. Reading truncated or hostile bytes is the parcel-reads
// check's (tests/fuzz), on its edge layouts and on random ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "WireBytes.h"
#include "platform/LocalObject.h"
#include "platform/Parcel.h"
#include "tests/platform/TestHelpers.h"

namespace parcall {
namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::parcelBytes;
using testsupport::parcelOf;

String16 units(const std::u16string& text) {
    return String16(text.data(), text.size());
}

std::optional<String16> units(const std::optional<std::u16string>& text) {
    return text ? std::optional<String16>(units(*text)) : std::nullopt;
}

// --- Layout --------------------------------------------------------------

TEST(ParcelLayout, InterfaceTokenThenInt32) {
    Parcel parcel;
    EXPECT_EQ(STATUS_OK, parcel.writeInterfaceToken(String16("a.B")));
    EXPECT_EQ(STATUS_OK, parcel.writeInt32(42));
    const Bytes expected = {0x03, 0x00, 0x00, 0x00, 0x61, 0x00, 0x2e, 0x00,
                            0x42, 0x00, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x00};
    EXPECT_EQ(expected, parcelBytes(parcel));
}

TEST(ParcelLayout, Int32IsLittleEndianTwosComplement) {
    struct Case {
        int32_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},          {1, {0x01, 0x00, 0x00, 0x00}},
        {0x01020304, {0x04, 0x03, 0x02, 0x01}}, {-1, {0xff, 0xff, 0xff, 0xff}},
        {INT32_MAX, {0xff, 0xff, 0xff, 0x7f}},  {INT32_MIN, {0x00, 0x00, 0x00, 0x80}},
    };
    for (const Case& c : cases) {
        Parcel parcel;
        parcel.writeInt32(c.value);
        EXPECT_EQ(c.bytes, parcelBytes(parcel)) << "value " << c.value;
    }
}

TEST(ParcelLayout, Int64IsTheLowWordThenTheHighAndReadsBack) {
    struct Case {
        int64_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {1, {0x01, 0, 0, 0, 0, 0, 0, 0}},
        {0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {-1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {INT64_MIN, {0, 0, 0, 0, 0, 0, 0, 0x80}},
    };
    for (const Case& c : cases) {
        Parcel parcel;
        parcel.writeInt64(c.value);
        EXPECT_EQ(c.bytes, parcelBytes(parcel)) << "value " << c.value;
        EXPECT_EQ(c.value, parcel.readInt64()) << "value " << c.value;
        EXPECT_FALSE(parcel.isMalformed());
    }
    // Both words or neither: cut short anywhere, it reads as 0 and to the end.
    for (size_t size = 0; size < 8; ++size) {
        Parcel parcel = parcelOf(Bytes(size, 0xff));
        EXPECT_EQ(0, parcel.readInt64()) << size << " bytes";
        EXPECT_TRUE(parcel.isMalformed() && parcel.dataAvail() == 0) << size << " bytes";
    }
}

TEST(ParcelLayout, String16IsCountUnitsAndZeroPadding) {
    struct Case {
        const char* name;
        std::optional<std::u16string> text;  // nullopt: absent
        Bytes bytes;
    };
    const Case cases[] = {
        {"absent: the count -1 alone", std::nullopt, {0xff, 0xff, 0xff, 0xff}},
        {"empty: the count alone", u"", {0x00, 0x00, 0x00, 0x00}},
        {"one unit: two padding bytes", u"A", {0x01, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00}},
        {"two units: no padding", u"AB", {0x02, 0x00, 0x00, 0x00, 0x41, 0x00, 0x42, 0x00}},
        {"three units: two padding bytes",
         u"ABC",
         {0x03, 0x00, 0x00, 0x00, 0x41, 0x00, 0x42, 0x00, 0x43, 0x00, 0x00, 0x00}},
        {"unit bytes are little-endian",
         u"\u20ac\uffff",
         {0x02, 0x00, 0x00, 0x00, 0xac, 0x20, 0xff, 0xff}},
        {"surrogate pair counts as two units",
         u"\U0001F600",
         {0x02, 0x00, 0x00, 0x00, 0x3d, 0xd8, 0x00, 0xde}},
        {"a NUL unit is kept and counted",
         std::u16string(u"a\0b", 3),
         {0x03, 0x00, 0x00, 0x00, 0x61, 0x00, 0x00, 0x00, 0x62, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        Parcel nullable;
        EXPECT_EQ(STATUS_OK, nullable.writeNullableString16(units(c.text))) << c.name;
        EXPECT_EQ(c.bytes, parcelBytes(nullable)) << c.name;
        if (!c.text) continue;
        Parcel parcel;
        EXPECT_EQ(STATUS_OK, parcel.writeString16(units(*c.text))) << c.name;
        EXPECT_EQ(c.bytes, parcelBytes(parcel)) << c.name;
    }
}

TEST(ParcelLayout, ValuesAfterAnOddStringStartOnAWordBoundary) {
    Parcel parcel;
    parcel.writeString16(String16("x"));
    parcel.writeInt32(-2);
    const Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff};
    EXPECT_EQ(expected, parcelBytes(parcel));
}

TEST(ParcelLayout, NullReferenceIsTwoZeroWordsInCallOrder) {
    Parcel parcel;
    parcel.writeInt32(1);
    EXPECT_EQ(STATUS_OK, parcel.writeStrongBinder(nullptr));
    parcel.writeInt32(2);
    const Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(expected, parcelBytes(parcel));
}

TEST(ParcelLayout, NonNullReferenceIsRefusedAndWritesNothing) {
    const sp<IBinder> object = new LocalObject(String16("a.B"));
    Parcel parcel;
    parcel.writeInt32(7);
    EXPECT_EQ(STATUS_UNSUPPORTED, parcel.writeStrongBinder(object));
    const Bytes expected = {0x07, 0x00, 0x00, 0x00};
    EXPECT_EQ(expected, parcelBytes(parcel));
}

TEST(ParcelLayout, CountThatDoesNotFitTheCountFieldIsRefused) {
    // The units are never looked at: the count alone decides.
    const char16_t unit = u'x';
    Parcel parcel;
    EXPECT_NE(STATUS_OK, parcel.writeString16(&unit, size_t{0x80000000u}));
    EXPECT_EQ(0u, parcel.dataSize());
}

// --- Round trips ---------------------------------------------------------

TEST(ParcelRoundTrip, EveryValueReadsBackInOrder) {
    const String16 emoji("\xF0\x9F\x98\x80");
    const String16 withNul = units(std::u16string(u"a\0b", 3));
    Parcel parcel;
    parcel.writeInterfaceToken(String16("org.example.IThing"));
    parcel.writeInt32(-5);
    parcel.writeString16(String16());
    parcel.writeString16(emoji);
    parcel.writeString16(withNul);
    parcel.writeInt32(INT32_MIN);
    parcel.writeStrongBinder(nullptr);
    parcel.writeString16(String16("xyz"));
    parcel.writeNullableString16(std::nullopt);
    parcel.writeNullableString16(String16());

    EXPECT_TRUE(parcel.checkInterfaceToken(String16("org.example.IThing")));
    EXPECT_EQ(-5, parcel.readInt32());
    EXPECT_EQ(String16(), parcel.readString16());
    EXPECT_EQ(emoji, parcel.readString16());
    EXPECT_EQ(withNul, parcel.readString16());
    EXPECT_EQ(INT32_MIN, parcel.readInt32());
    EXPECT_EQ(0, parcel.readInt32());
    EXPECT_EQ(0, parcel.readInt32());
    EXPECT_EQ(String16("xyz"), parcel.readString16());
    EXPECT_EQ(std::nullopt, parcel.readNullableString16());
    EXPECT_EQ(String16(), parcel.readNullableString16());
    EXPECT_EQ(0u, parcel.dataAvail());
    EXPECT_FALSE(parcel.isMalformed());
}

}  // namespace
}  // namespace parcall
