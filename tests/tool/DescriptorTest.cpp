// SPDX-License-Identifier: Apache-2.0
// The descriptor query against in-process objects, and narrowing.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/LocalObject.h"
#include "platform/values/PrintableText.h"
#include "tool/DescriptorQuery.h"
#include "tool/NarrowText.h"

using namespace parcall;

namespace {

// Records the transactions it gets and answers with a set status and reply.
class RecordingObject : public IBinder {
  public:
    RecordingObject(Status status, String16 answer) : status_(status), answer_(std::move(answer)) {}

    Status sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags) override {
        codes.push_back(code);
        requestSizes.push_back(data.dataSize());
        flagsSeen.push_back(flags);
        reply->writeString16(answer_);
        reply->writeString16(String16("second"));
        return status_;
    }

    std::vector<uint32_t> codes;
    std::vector<size_t> requestSizes;
    std::vector<uint32_t> flagsSeen;

  private:
    Status status_;
    String16 answer_;
};

// One empty transaction, code 0x5F4E5446 and no flags, whatever comes back;
// the first value of the reply is the descriptor only on a status of 0.
TEST(ToolDescriptor, QuerySendsOneEmptyTransactionAndReadsTheFirstValueOnSuccess) {
    for (const Status status : {STATUS_OK, STATUS_UNKNOWN_CODE, Status(1)}) {
        sp<RecordingObject> object = new RecordingObject(status, String16("a.B"));
        EXPECT_EQ(queryInterfaceDescriptor(object), String16(status == STATUS_OK ? "a.B" : ""));
        EXPECT_EQ(object->codes, std::vector<uint32_t>{0x5F4E5446u});
        EXPECT_EQ(object->requestSizes, std::vector<size_t>{0});
        EXPECT_EQ(object->flagsSeen, std::vector<uint32_t>{0});
    }
    EXPECT_TRUE(queryInterfaceDescriptor(nullptr).isEmpty());
    EXPECT_EQ(queryInterfaceDescriptor(new LocalObject(String16("org.example.IDemo"))),
              String16("org.example.IDemo"));
}

struct NarrowCase {
    std::u16string text;
    const char* expected;
    const char* inDiagnostic = nullptr;  // where a row says how a diagnostic prints it
};

TEST(ToolDescriptor, NarrowsOneBytePerUnitAtMost) {
    const NarrowCase cases[] = {
        {u"", ""},
        {u"a.B", "a.B"},
        {std::u16string(u"a\0b", 3), "ab"},
        {std::u16string(u"\0", 1), ""},
        // Control characters and DEL could forge a line or drive the
        // terminal; space and tilde are the ends of what is printed as is.
        {u"\x01\x7f", "??"},
        {u"a\nFound 0 services:\r\x1b[2J\a\t", "a?Found 0 services:?\?[2J??",
         "a?Found 0 services:?\?[2J??"},
        {u" ~\x1f", " ~?"},
        {u"\x80", "?"},
        {u"\xe9t\xe9", "?t?"},
        {u"\x100\xffff", "??"},
        {u"\U0001F600", "??"},  // a surrogate pair is two units
        // A diagnostic shows a name beyond ASCII in UTF-8, and 0 as '?'.
        {std::u16string(u"x\0\xe9", 3), "x?", "x?\xc3\xa9"},
    };
    for (const NarrowCase& c : cases) {
        const String8 narrowed = narrowToBytes(String16(c.text));
        EXPECT_STREQ(narrowed.string(), c.expected);
        EXPECT_EQ(narrowed.size(), std::strlen(c.expected));
        if (c.inDiagnostic) {
            EXPECT_EQ(printableText(String16(c.text), BeyondAscii::Utf8), c.inDiagnostic);
        }
    }
}

}  // namespace
