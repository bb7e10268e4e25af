// SPDX-License-Identifier: Apache-2.0
// Parcel values as bytes: the exact layout each write produces, and the
// integers read back. Reading truncated or hostile bytes is the parcel-reads
// check's (tests/fuzz), on its edge layouts and on random ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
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

// The first status that is not STATUS_OK of writes made in list order.
Status firstFailure(std::initializer_list<Status> statuses) {
    for (Status status : statuses) {
        if (status != STATUS_OK) return status;
    }
    return STATUS_OK;
}

// --- Layout --------------------------------------------------------------

// Four bytes for an int32, eight for an int64 (the low word first), each
// read back; an int64 cut short reads as 0 and to the end, never half.
TEST(ParcelLayout, IntegersAreLittleEndianTwosComplement) {
    const struct {
        int64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},
        {1, {0x01, 0x00, 0x00, 0x00}},
        {0x01020304, {0x04, 0x03, 0x02, 0x01}},
        {-1, {0xff, 0xff, 0xff, 0xff}},
        {INT32_MAX, {0xff, 0xff, 0xff, 0x7f}},
        {INT32_MIN, {0x00, 0x00, 0x00, 0x80}},
        {1, {0x01, 0, 0, 0, 0, 0, 0, 0}},
        {0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {-1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {INT64_MIN, {0, 0, 0, 0, 0, 0, 0, 0x80}},
    };
    for (const auto& c : cases) {
        const bool wide = c.bytes.size() == 8;
        Parcel parcel;
        wide ? parcel.writeInt64(c.value) : parcel.writeInt32(static_cast<int32_t>(c.value));
        EXPECT_EQ(c.bytes, parcelBytes(parcel)) << "value " << c.value;
        EXPECT_EQ(c.value, wide ? parcel.readInt64() : parcel.readInt32()) << "value " << c.value;
        EXPECT_FALSE(parcel.isMalformed());
    }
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

// Each value starts where the one before ended, on a word boundary; a
// reference other than null is refused and writes nothing.
TEST(ParcelLayout, ValuesFollowInCallOrder) {
    const sp<IBinder> object = new LocalObject(String16("a.B"));
    const struct {
        const char* what;
        std::function<Status(Parcel&)> write;
        Status status;
        Bytes bytes;
    } cases[] = {
        {"token and int32",
         [](Parcel& p) {
             return firstFailure({p.writeInterfaceToken(String16("a.B")), p.writeInt32(42)});
         },
         STATUS_OK,
         {0x03, 0, 0, 0, 0x61, 0, 0x2e, 0, 0x42, 0, 0, 0, 0x2a, 0, 0, 0}},
        {"an int32 after an odd string",
         [](Parcel& p) {
             return firstFailure({p.writeString16(String16("x")), p.writeInt32(-2)});
         },
         STATUS_OK,
         {0x01, 0, 0, 0, 0x78, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff}},
        {"a null reference is two zero words",
         [](Parcel& p) {
             return firstFailure({p.writeInt32(1), p.writeStrongBinder(nullptr), p.writeInt32(2)});
         },
         STATUS_OK,
         {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0}},
        {"a reference to an object",
         [&object](Parcel& p) {
             return firstFailure({p.writeInt32(7), p.writeStrongBinder(object)});
         },
         STATUS_UNSUPPORTED,
         {0x07, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Parcel parcel;
        EXPECT_EQ(c.status, c.write(parcel)) << c.what;
        EXPECT_EQ(c.bytes, parcelBytes(parcel)) << c.what;
    }
}

TEST(ParcelLayout, CountThatDoesNotFitTheCountFieldIsRefused) {
    // The units are never looked at: the count alone decides.
    const char16_t unit = u'x';
    Parcel parcel;
    EXPECT_NE(STATUS_OK, parcel.writeString16(&unit, size_t{0x80000000u}));
    EXPECT_EQ(0u, parcel.dataSize());
}

}  // namespace
}  // namespace parcall
