// SPDX-License-Identifier: Apache-2.0
// Frames and remote references in one process, over socket pairs: frames
// queued in pieces arriving whole with their descriptors, a connection that
// never blocks, and a remote reference's bounded waits and wire layout.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "IpcTestHelpers.h"
#include "WireBytes.h"
#include "gtest/gtest.h"
#include "platform/TextOutput.h"
#include "platform/client/RemoteObject.h"

namespace parcall::testing {
namespace {

using namespace testsupport;

struct SocketPair {
    SocketPair() {
        int ends[2] = {-1, -1};
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        near.reset(ends[0]);
        far.reset(ends[1]);
    }
    UniqueFd near;
    UniqueFd far;
};

Deadline soon() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(5);
}

TEST(ConnectionTest, QueuedFramesArriveWholeWithTheirDescriptors) {
    SocketPair pair;
    Connection sender(std::move(pair.near), false);
    Connection receiver(std::move(pair.far), true);
    const uint8_t first[] = {1, 2, 3};
    UniqueFd passed(::dup(STDIN_FILENO));
    sender.queueFrame(FrameType::Connect, {{first, 2}, {first + 2, 1}}, std::move(passed));
    sender.queueFrame(FrameType::Enumerate, {});
    ASSERT_EQ(sender.sendQueuedBefore(soon()), STATUS_OK);

    Frame frame;
    ASSERT_EQ(receiver.receiveFrameBefore(soon(), &frame), STATUS_OK);
    EXPECT_EQ(frame.type, FrameType::Connect);
    EXPECT_EQ(frame.payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(receiver.takeDescriptor().valid());
    ASSERT_EQ(receiver.receiveFrameBefore(soon(), &frame), STATUS_OK);
    EXPECT_EQ(frame.type, FrameType::Enumerate);
    EXPECT_TRUE(frame.payload.empty());
    EXPECT_FALSE(receiver.takeDescriptor().valid());
}

// The sockets here are in blocking mode: a connection must still never
// wait in a read with nothing to read, or in a write the peer cannot take.
TEST(ConnectionTest, BlockingSocketNeverBlocksItsOwner) {
    SocketPair pair;
    Connection sender(std::move(pair.near), false);
    Connection receiver(std::move(pair.far), false);
    EXPECT_EQ(receiver.receiveAvailable(), Progress::Pending);

    const std::vector<uint8_t> large(kMaxFramePayload, 0x5a);
    sender.queueFrame(FrameType::Transaction, {{large.data(), large.size()}});
    EXPECT_EQ(sender.sendQueued(), Progress::Pending);
    EXPECT_TRUE(sender.hasQueuedOutput());
}

// What a transaction that fails in transit writes on standard error.
std::string failureLine(const char* what) {
    return std::string(program_invocation_short_name) + ": test " + what + "\n";
}

TEST(RemoteObjectTest, SilentPeerTimesOutAndTheReferenceIsClosed) {
    // Each wait of its own, so that the line names the one that ran out.
    const ClientTimeouts brief{std::chrono::milliseconds(9000), std::chrono::milliseconds(20),
                               std::chrono::milliseconds(1250)};
    const std::pair<uint32_t, const char*> cases[] = {
        {DESCRIPTOR_QUERY_CODE, "did not answer within 0.02 s"},
        {1u, "did not answer within 1.25 s"}};
    for (const auto& [code, complaint] : cases) {
        SCOPED_TRACE(code);
        SocketPair pair;
        sp<IBinder> object = remoteObject(std::move(pair.near), 1, brief);
        Parcel request, reply;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(object->sendTransaction(code, request, &reply, 0), STATUS_TIMED_OUT);
        EXPECT_EQ(reply.transactionError(), STATUS_TIMED_OUT);
        // A late reply must not be taken for the next call's: the process
        // is not asked again.
        EXPECT_EQ(object->sendTransaction(code, request, &reply, 0), STATUS_TIMED_OUT);
        aerr.flush();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  failureLine(complaint) +
                      failureLine("was not asked: its process did not answer in time"));
    }
}

TEST(RemoteObjectTest, ClosedPeerFailsAtOnce) {
    SocketPair pair;
    sp<IBinder> object = remoteObject(std::move(pair.near));
    pair.far.reset();
    Parcel request, reply;
    request.writeInt32(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(object->sendTransaction(1, request, &reply, 0), STATUS_PEER_GONE);
    EXPECT_EQ(reply.transactionError(), STATUS_PEER_GONE);
    aerr.flush();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), failureLine("went away"));
}

// The service's status and reply bytes come back together; a frame other
// than a reply is a bad message.
TEST(RemoteObjectTest, TheAnswerIsAReplyWithItsStatusAndBytes) {
    const struct {
        FrameType type;
        int32_t status;
        std::vector<uint8_t> bytes;
        Status expected;
    } cases[] = {{FrameType::Connect, 0, {}, STATUS_BAD_MESSAGE},
                 {FrameType::Reply, -1234, {9, 8, 7, 6}, -1234}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        SocketPair pair;
        sp<IBinder> object = remoteObject(std::move(pair.near));
        Connection server(std::move(pair.far), false);
        server.queueFrame(c.type, {{&c.status, sizeof c.status}, {c.bytes.data(), c.bytes.size()}});
        ASSERT_EQ(server.sendQueuedBefore(soon()), STATUS_OK);
        Parcel request, reply;
        EXPECT_EQ(object->sendTransaction(1, request, &reply, 0), c.expected);
        EXPECT_EQ(reply.transactionError(), c.expected);
        EXPECT_EQ(parcelBytes(reply), c.expected == -1234 ? c.bytes : std::vector<uint8_t>());
    }
}

// References into one process share its connection; each transaction
// names its object ahead of the code, the flags and the request.
TEST(RemoteObjectTest, TransactionsNameTheirObjectOnASharedConnection) {
    SocketPair pair;
    const sp<ServiceConnection> shared = new ServiceConnection(std::move(pair.near));
    const sp<IBinder> first = new RemoteObject(shared, 7, String16("first"));
    const sp<IBinder> second = new RemoteObject(shared, -2, String16("second"));
    Connection server(std::move(pair.far), false);
    // Each reply is written before its call, but not before the call
    // ahead of it is answered: more replies than calls break the protocol.
    const int32_t status = 0;
    const auto answerNextCall = [&] {
        server.queueFrame(FrameType::Reply, {{&status, sizeof status}});
        return server.sendQueuedBefore(soon());
    };
    Parcel request, reply;
    request.writeInt32(0x0a0b0c0d);
    ASSERT_EQ(answerNextCall(), STATUS_OK);
    ASSERT_EQ(first->sendTransaction(3, request, &reply, 0x10), STATUS_OK);
    ASSERT_EQ(answerNextCall(), STATUS_OK);
    ASSERT_EQ(second->sendTransaction(0xFFFFFFFFu, Parcel(), &reply, 0), STATUS_OK);
    Frame frame;
    ASSERT_EQ(server.receiveFrameBefore(soon(), &frame), STATUS_OK);
    EXPECT_EQ(frame.type, FrameType::Transaction);
    EXPECT_EQ(frame.payload, (std::vector<uint8_t>{7, 0, 0, 0, 3, 0, 0, 0, 0x10, 0, 0, 0, 0x0d,
                                                   0x0c, 0x0b, 0x0a}));
    ASSERT_EQ(server.receiveFrameBefore(soon(), &frame), STATUS_OK);
    EXPECT_EQ(frame.payload,
              (std::vector<uint8_t>{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}));
}

TEST(RemoteObjectTest, TextPrintedBeforeACallIsOutBeforeTheCallGoes) {
    SocketPair pair;
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC | O_NONBLOCK), 0);
    // A full pipe holds the child in its flush: if the flush comes first, as
    // it must, the call cannot go out until the pipe is read.
    std::string filler;
    const std::string block(4096, 'f');
    for (ssize_t n; (n = ::write(output[1], block.data(), block.size())) > 0;) {
        filler.append(block, 0, static_cast<size_t>(n));
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        pair.far.reset();
        sp<IBinder> object = remoteObject(std::move(pair.near));
        aout.print("0\tdemo: [", 9);
        Parcel request, reply;
        object->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, 0);
        ::_exit(0);
    }
    ::close(output[1]);
    pair.near.reset();
    Connection service(std::move(pair.far), false);
    Frame frame;
    EXPECT_EQ(service.receiveFrameBefore(
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(200), &frame),
              STATUS_TIMED_OUT);

    std::string seen;
    char chunk[4096];
    while (seen.size() < filler.size() + 9) {
        pollfd readable{output[0], POLLIN, 0};
        if (::poll(&readable, 1, 5000) <= 0) break;
        const ssize_t n = ::read(output[0], chunk, sizeof chunk);
        if (n <= 0) break;
        seen.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(seen, filler + "0\tdemo: [");
    EXPECT_EQ(service.receiveFrameBefore(soon(), &frame), STATUS_OK);
    service.close();
    ::waitpid(child, nullptr, 0);
    ::close(output[0]);
}

// Three objects of one process, their descriptor queries sent ahead as a
// listing sends them, and the replies written by hand: "a", "b", "c" in
// order, or the first twice. A process that answers more often than it is
// asked breaks the protocol: no reply of it is used from then on.
TEST(RemoteObjectTest, AProcessThatAnswersTwiceIsNotReadFurther) {
    // Reply, 12 bytes: status 0, then the descriptor as length 1 and one
    // UTF-16 unit with its terminator.
    const auto reply = [](uint8_t unit) {
        return frameBytes(1, {0, 0, 0, 0, 1, 0, 0, 0, unit, 0, 0, 0}, 12);
    };
    const struct {
        const char* what;
        std::vector<uint8_t> units;
        std::vector<String16> expected;
    } cases[] = {
        {"once each", {'a', 'b', 'c'}, {String16("a"), String16("b"), String16("c")}},
        {"the first twice", {'a', 'a', 'b', 'c'}, {String16(), String16(), String16()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair pair;
        for (const uint8_t unit : c.units) {
            const std::vector<uint8_t> bytes = reply(unit);
            ASSERT_EQ(::write(pair.far.get(), bytes.data(), bytes.size()),
                      static_cast<ssize_t>(bytes.size()));
        }
        const sp<ServiceConnection> shared = new ServiceConnection(std::move(pair.near));
        shared->plannedQueries = {1, 2, 3};
        std::vector<String16> descriptors;
        for (int32_t id = 1; id <= 3; ++id) {
            String16 descriptor;
            sp<IBinder>(new RemoteObject(shared, id, String16("p"), ClientTimeouts{}))
                ->queryDescriptor(&descriptor);
            descriptors.push_back(descriptor);
        }
        EXPECT_EQ(descriptors, c.expected);
    }
}

}  // namespace
}  // namespace parcall::testing
