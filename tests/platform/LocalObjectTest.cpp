// SPDX-License-Identifier: Apache-2.0
// LocalObject's dispatch: the descriptor query answered by the base class
// with the object's descriptor, every other code handed to the author's
// handler unchanged, and the default handler refusing every code.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/LocalObject.h"
#include "tests/platform/TestHelpers.h"

namespace parcall {
namespace {

// Records what reaches its handler and answers with a status of the test's
// choosing and a reply holding the code.
class RecordingObject : public LocalObject {
  public:
    explicit RecordingObject(Status result)
        : LocalObject(String16("test.IRecording")), result_(result) {}

    int calls = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    const Parcel* data = nullptr;
    std::vector<uint8_t> dataBytes;

  protected:
    Status handleTransaction(uint32_t receivedCode, const Parcel& receivedData, Parcel* reply,
                             uint32_t receivedFlags) override {
        ++calls;
        code = receivedCode;
        flags = receivedFlags;
        data = &receivedData;
        dataBytes.assign(receivedData.data(), receivedData.data() + receivedData.dataSize());
        reply->writeInt32(static_cast<int32_t>(receivedCode));
        return result_;
    }

  private:
    Status result_;
};

TEST(LocalObjectDescriptorQuery, RepliesWithTheDescriptorAsFirstValue) {
    const char* descriptors[] = {"a.B", "org.example.IThing", "x.\xC3\xA9\xF0\x9F\x98\x80", ""};
    for (const char* descriptor : descriptors) {
        const sp<IBinder> object = new LocalObject(String16(descriptor));
        Parcel request;
        Parcel reply;
        EXPECT_EQ(STATUS_OK, object->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, 0))
            << descriptor;
        EXPECT_EQ(String16(descriptor), reply.readString16()) << descriptor;
        EXPECT_FALSE(reply.isMalformed()) << descriptor;
    }
}

TEST(LocalObjectDescriptorQuery, EmptyDescriptorIsAZeroCountString) {
    const sp<IBinder> object = new LocalObject(String16(""));
    Parcel request;
    Parcel reply;
    ASSERT_EQ(STATUS_OK, object->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, 0));
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00}),
              std::vector<uint8_t>(reply.data(), reply.data() + reply.dataSize()));
}

TEST(LocalObjectDescriptorQuery, AnsweredWithoutTheAuthorsHandler) {
    // Whatever the request holds and whatever the flags, the handler (which
    // would fail with 99) never sees the query.
    const uint32_t flagValues[] = {0u, 1u, 0xFFFFFFFFu};
    for (uint32_t flags : flagValues) {
        RecordingObject* recording = new RecordingObject(99);
        const sp<IBinder> object = recording;
        Parcel request;
        request.writeInt32(5);
        Parcel reply;
        EXPECT_EQ(STATUS_OK,
                  object->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, flags));
        EXPECT_EQ(0, recording->calls) << "flags " << flags;
        EXPECT_EQ(String16("test.IRecording"), reply.readString16()) << "flags " << flags;
    }
}

TEST(LocalObjectDispatch, OtherCodesReachTheHandlerUnchanged) {
    const uint32_t codes[] = {
        0u,          1u, 7u, DESCRIPTOR_QUERY_CODE - 1, DESCRIPTOR_QUERY_CODE + 1,
        0x46544E5Fu,  // the query code's bytes reversed
        0xFFFFFFFFu,
    };
    const uint32_t flagValues[] = {0u, 1u, 0xFFFFFFFFu};
    for (uint32_t code : codes) {
        for (uint32_t flags : flagValues) {
            RecordingObject* recording = new RecordingObject(-1234);
            const sp<IBinder> object = recording;
            Parcel request;
            request.writeInterfaceToken(String16("test.IRecording"));
            request.writeInt32(42);
            Parcel reply;

            EXPECT_EQ(-1234, object->sendTransaction(code, request, &reply, flags));
            EXPECT_EQ(1, recording->calls);
            EXPECT_EQ(code, recording->code);
            EXPECT_EQ(flags, recording->flags);
            EXPECT_EQ(&request, recording->data);
            EXPECT_EQ(std::vector<uint8_t>(request.data(), request.data() + request.dataSize()),
                      recording->dataBytes);
            EXPECT_EQ(static_cast<int32_t>(code), reply.readInt32());
        }
    }
}

TEST(LocalObjectDispatch, HandlerStatusPassesThrough) {
    const Status statuses[] = {STATUS_OK, 1, 99, STATUS_BAD_VALUE, INT32_MIN};
    for (Status status : statuses) {
        const sp<IBinder> object = new RecordingObject(status);
        Parcel request;
        Parcel reply;
        EXPECT_EQ(status, object->sendTransaction(1, request, &reply, 0));
    }
}

TEST(LocalObjectDispatch, DefaultHandlerRefusesEveryCode) {
    const uint32_t codes[] = {0u, 1u, 7u, 0xFFFFFFFFu};
    for (uint32_t code : codes) {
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

namespace parcall {
namespace {

TEST(LocalObjectDispatch, ReplyStartsEmptyAndMayBeLeftOut) {
    sp<RecordingObject> object = new RecordingObject(STATUS_OK);
    Parcel request, reply;
    reply.writeInt32(99);
    reply.setTransactionError(STATUS_PEER_GONE);
    ASSERT_EQ(object->sendTransaction(5, request, &reply, 0), STATUS_OK);
    EXPECT_EQ(reply.dataSize(), 4u);
    EXPECT_EQ(reply.readInt32(), 5);
    EXPECT_EQ(reply.transactionError(), STATUS_OK);
    EXPECT_EQ(object->sendTransaction(5, request, nullptr, 0), STATUS_OK);
    EXPECT_EQ(object->sendTransaction(DESCRIPTOR_QUERY_CODE, request, nullptr, 0), STATUS_OK);
}

}  // namespace
}  // namespace parcall
