// SPDX-License-Identifier: Apache-2.0
// LocalObject's dispatch: the descriptor query answered by the base class
// with the object's descriptor, every other code handed to the author's
// handler unchanged, and the default handler refusing every code. What the
// tool makes of the answer is tests/tool/DescriptorTest.cpp's.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <vector>

#include "WireBytes.h"
#include "platform/LocalObject.h"
#include "tests/platform/TestHelpers.h"

namespace parcall {
namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::parcelBytes;

// Records what reaches its handler and answers with a status of the test's
// choosing and a reply holding the code.
class RecordingObject : public LocalObject {
  public:
    RecordingObject(const char* descriptor, Status result)
        : LocalObject(String16(descriptor)), result_(result) {}

    int calls = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    const Parcel* data = nullptr;

  protected:
    Status handleTransaction(uint32_t receivedCode, const Parcel& receivedData, Parcel* reply,
                             uint32_t receivedFlags) override {
        ++calls;
        code = receivedCode;
        flags = receivedFlags;
        data = &receivedData;
        reply->writeInt32(static_cast<int32_t>(receivedCode));
        return result_;
    }

  private:
    Status result_;
};

const uint32_t kFlagValues[] = {0u, 1u, 0xFFFFFFFFu};

// Whatever the request holds and whatever the flags, the handler (which
// would fail with 99) never sees the query; the reply is the descriptor's
// string alone, laid out by hand here.
TEST(LocalObjectDispatch, DescriptorQueryIsAnsweredWithoutTheAuthorsHandler) {
    const struct {
        const char* descriptor;
        Bytes reply;
    } cases[] = {
        {"a.B", {3, 0, 0, 0, 'a', 0, '.', 0, 'B', 0, 0, 0}},
        {"x.\xC3\xA9\xF0\x9F\x98\x80",
         {5, 0, 0, 0, 'x', 0, '.', 0, 0xe9, 0, 0x3d, 0xd8, 0x00, 0xde, 0, 0}},
        {"", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        for (uint32_t flags : kFlagValues) {
            const sp<RecordingObject> object = new RecordingObject(c.descriptor, 99);
            Parcel request;
            request.writeInt32(5);
            Parcel reply;
            reply.writeInt32(1);
            EXPECT_EQ(STATUS_OK,
                      object->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, flags));
            EXPECT_EQ(0, object->calls) << "flags " << flags;
            EXPECT_EQ(c.reply, parcelBytes(reply)) << c.descriptor;
        }
    }
}

// The reply starts empty, whatever the caller's held, and may be left out.
TEST(LocalObjectDispatch, OtherCodesReachTheHandlerUnchanged) {
    const uint32_t codes[] = {
        0u,          1u, 7u, DESCRIPTOR_QUERY_CODE - 1, DESCRIPTOR_QUERY_CODE + 1,
        0x46544E5Fu,  // the query code's bytes reversed
        0xFFFFFFFFu,
    };
    const Status statuses[] = {STATUS_OK, 1, 99, STATUS_BAD_VALUE, INT32_MIN};
    size_t round = 0;
    for (uint32_t code : codes) {
        for (uint32_t flags : kFlagValues) {
            const Status status = statuses[round++ % std::size(statuses)];
            const sp<RecordingObject> object = new RecordingObject("test.IRecording", status);
            Parcel request;
            request.writeInterfaceToken(String16("test.IRecording"));
            request.writeInt32(42);
            Parcel reply;
            reply.writeInt32(99);
            reply.setTransactionError(STATUS_PEER_GONE);

            EXPECT_EQ(status, object->sendTransaction(code, request, &reply, flags));
            EXPECT_EQ(1, object->calls);
            EXPECT_EQ(code, object->code);
            EXPECT_EQ(flags, object->flags);
            EXPECT_EQ(&request, object->data);
            EXPECT_EQ(Bytes({static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                             static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)}),
                      parcelBytes(reply))
                << "code " << code;
            EXPECT_EQ(STATUS_OK, reply.transactionError());
            EXPECT_EQ(status, object->sendTransaction(code, request, nullptr, flags));
        }
    }
    EXPECT_EQ(STATUS_OK, sp<RecordingObject>(new RecordingObject("a.B", 1))
                             ->sendTransaction(DESCRIPTOR_QUERY_CODE, Parcel(), nullptr, 0));
}

TEST(LocalObjectDispatch, DefaultHandlerRefusesEveryCode) {
    for (uint32_t code : {0u, 1u, 7u, 0xFFFFFFFFu}) {
        const sp<IBinder> object = new LocalObject(String16("a.B"));
        Parcel request;
        request.writeInt32(1);
        Parcel reply;
        EXPECT_EQ(STATUS_UNKNOWN_CODE, object->sendTransaction(code, request, &reply, 0))
            << "code " << code;
        EXPECT_EQ(0u, reply.dataSize()) << "code " << code;
    }
}

}  // namespace
}  // namespace parcall
