// SPDX-License-Identifier: Apache-2.0
// svcmgrd and a service process under a storm of damaged frames from several
// raw connections at once. Every whole frame is answered, in order; only a
// connection that broke the protocol is dropped; afterwards both processes
// are still running and serve a well-behaved client. Fixed
// seeds make every run send the same bytes, and nothing here is timed.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FuzzChecks.h"
#include "Hex.h"
#include "RawPeer.h"
#include "TestSupport.h"
#include "gtest/gtest.h"
#include "platform/IBinder.h"

namespace parcall::fuzz {
namespace {

using namespace testsupport;
using Bytes = std::vector<uint8_t>;

constexpr size_t kConnections = 4;
constexpr int kFrames = 400;

size_t below(std::mt19937& random, size_t bound) {
    return bound == 0 ? 0 : random() % bound;
}

std::u16string stormName(std::mt19937& random) {
    std::u16string name = u"storm-";
    for (char digit : std::to_string(below(random, 100))) name.push_back(char16_t(digit));
    return name;
}

struct Request {
    uint32_t type;
    Bytes payload;
};

// Well-formed requests to the manager: a lookup of the demo or of a name
// the storm may have registered, a listing, a registration.
Request managerRequest(std::mt19937& random) {
    switch (random() % 4) {
        case 0:
            return {2, lookUpPayload(String16(u"demo"))};
        case 1:
            return {2, lookUpPayload(String16(stormName(random)))};
        case 2:
            return {3, {}};
        default: {
            Parcel parcel;
            parcel.writeInt32(static_cast<int32_t>(random()));
            parcel.writeString16(String16(stormName(random)));
            return {4, parcelBytes(parcel)};
        }
    }
}

// Well-formed transactions to object `objectId`: the descriptor query, and
// calls with a token and a few values; now and then to an object the
// service does not have.
Request serviceRequest(std::mt19937& random, int32_t objectId) {
    Parcel parcel;
    const uint32_t code = random() % 3 == 0 ? DESCRIPTOR_QUERY_CODE : uint32_t(random());
    parcel.writeInt32(random() % 8 == 0 ? static_cast<int32_t>(random()) : objectId);
    parcel.writeInt32(static_cast<int32_t>(code));
    parcel.writeInt32(static_cast<int32_t>(random() % 2));
    if (code != DESCRIPTOR_QUERY_CODE) {
        parcel.writeInterfaceToken(String16("x"));
        parcel.writeInt32(static_cast<int32_t>(random()));
        parcel.writeString16(String16(stormName(random)));
    }
    return {6, parcelBytes(parcel)};
}

// The request as a broken or hostile peer sends it: intact, a bit flipped,
// cut short, a length that disagrees with the payload (under it, over it
// within the limit, at the limit, past it), another type, or bytes appended.
Bytes damaged(Request request, std::mt19937& random) {
    static const uint32_t kTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFFu};
    static const uint32_t kPastLimit[] = {kMaxFramePayload + 1, 0x80000000u, 0xFFFFFFFFu};
    const uint32_t length = static_cast<uint32_t>(request.payload.size());
    Bytes bytes;
    switch (random() % 9) {
        case 0:
            return frameBytes(request.type, request.payload, length);
        case 1:
            bytes = frameBytes(request.type, request.payload, length);
            bytes[below(random, bytes.size())] ^= static_cast<uint8_t>(1u << random() % 8);
            return bytes;
        case 2:
            bytes = frameBytes(request.type, request.payload, length);
            bytes.resize(below(random, bytes.size()));
            return bytes;
        case 3:
            return frameBytes(request.type, request.payload,
                              length + 1 + static_cast<uint32_t>(below(random, 64)));
        case 4:
            return frameBytes(request.type, request.payload,
                              static_cast<uint32_t>(below(random, length + 1)));
        case 5:
            return frameBytes(request.type, request.payload, kMaxFramePayload);
        case 6:
            return frameBytes(request.type, request.payload,
                              kPastLimit[below(random, std::size(kPastLimit))]);
        case 7:
            return frameBytes(kTypes[below(random, std::size(kTypes))], request.payload, length);
        default:
            for (size_t extra = 1 + below(random, 8); extra > 0; --extra) {
                request.payload.push_back(static_cast<uint8_t>(random()));
            }
            return frameBytes(request.type, request.payload,
                              static_cast<uint32_t>(request.payload.size()));
    }
}

// One connection of the storm. Everything sent on it says what the other
// side owes: one reply for each whole frame, in order, and a hang-up after
// a header over the limit or a descriptor it never asked for. Nothing else
// may end the connection.
class StormConnection {
  public:
    // `maxPayload`: the largest frame the other side takes.
    StormConnection(UniqueFd socket, size_t maxPayload)
        : connection_(std::move(socket), true), maxPayload_(maxPayload) {}

    bool open() const { return !hungUp_; }

    // Sends `bytes` and waits for what they are owed; "" or what went wrong.
    std::string send(const Bytes& bytes, int passed) {
        sent_.insert(sent_.end(), bytes.begin(), bytes.end());
        bool oversized;
        const size_t whole = partFrames(sent_.data(), sent_.size(), maxPayload_, &oversized).size();
        if (!sendAll(connection_.fd(), bytes, passed)) return "could not send";
        // A descriptor is refused when it arrives, whatever frames came with
        // it, so those may or may not be answered.
        if (passed >= 0) return awaitHangUp(whole - replies_);
        std::string failure = awaitReplies(whole);
        if (failure.empty() && oversized) failure = awaitHangUp(0);
        return failure;
    }

  private:
    // The next frame, skipping the manager's Connect pushes (to a storm
    // connection that registered a name) and closing handed-over sockets.
    Status receive(Frame* frame) {
        for (;;) {
            const Status status = connection_.receiveFrameBefore(
                std::chrono::steady_clock::now() + std::chrono::seconds(5), frame);
            while (connection_.takeDescriptor().valid()) {
            }
            if (status != STATUS_OK || frame->type == FrameType::Reply) return status;
        }
    }

    std::string awaitReplies(size_t whole) {
        for (Frame frame; replies_ < whole; ++replies_) {
            const Status status = receive(&frame);
            if (status != STATUS_OK) {
                return "reply " + std::to_string(replies_ + 1) + " of " + std::to_string(whole) +
                       ": " + statusName(status);
            }
        }
        return {};
    }

    std::string awaitHangUp(size_t mayStillAnswer) {
        for (Frame frame;;) {
            const Status status = receive(&frame);
            if (status == STATUS_PEER_GONE) {
                hungUp_ = true;
                return {};
            }
            if (status != STATUS_OK) return std::string("no hang-up: ") + statusName(status);
            if (mayStillAnswer-- == 0) return "a reply past the whole frames, not a hang-up";
        }
    }

    Connection connection_;
    size_t maxPayload_;
    Bytes sent_;
    size_t replies_ = 0;
    bool hungUp_ = false;
};

// Sends kFrames damaged requests over kConnections connections from `open`,
// now and then with a descriptor that no frame asks for. A connection is
// replaced when the other side has hung up or after a few frames, so that
// the storm also comes and goes, some connections in the middle of a frame.
template <typename Open, typename MakeRequest, typename Between>
void storm(std::mt19937& random, size_t maxPayload, Open open, MakeRequest makeRequest,
           Between between) {
    std::vector<std::unique_ptr<StormConnection>> connections(kConnections);
    std::vector<size_t> framesLeft(kConnections, 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const UniqueFd unasked(pipeEnds[0]);
    const UniqueFd unaskedToo(pipeEnds[1]);
    for (int i = 0; i < kFrames; ++i) {
        const size_t which = below(random, kConnections);
        if (framesLeft[which] == 0 || !connections[which]->open()) {
            UniqueFd socket = open();
            ASSERT_TRUE(socket.valid()) << "no new connection after " << i << " frames";
            connections[which] = std::make_unique<StormConnection>(std::move(socket), maxPayload);
            framesLeft[which] = 1 + below(random, 12);
        }
        const Bytes bytes = damaged(makeRequest(random), random);
        const int passed = random() % 25 == 0 ? unasked.get() : -1;
        const std::string failure = connections[which]->send(bytes, passed);
        ASSERT_EQ(failure, "") << "frame " << i << ": " << hexOf(bytes);
        --framesLeft[which];
        between();
    }
}

// A connection to the demo's process, as a lookup through the manager hands
// it over, and the demo object's id there.
UniqueFd connectToDemo(const std::string& address, int32_t* objectId) {
    RawPeer::Found found = RawPeer(address).lookUp(String16("demo"));
    *objectId = found.objectId;
    return std::move(found.connection);
}

class UnderStorm : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform_.ok());
        demo_ = platform_.startDemo({"--echo", "demo=x"});
        ASSERT_NE(demo_, nullptr);
    }

    // Storms with `seed`, then checks what must be left standing: both
    // processes run, and a new, well-behaved client finds the demo listed,
    // looks it up and has its call echoed. The demo logs each call it
    // answers; reading the log between frames keeps it from blocking on a
    // full pipe.
    template <typename Open, typename MakeRequest>
    void stormThenServe(uint32_t seed, size_t maxPayload, Open open, MakeRequest makeRequest) {
        std::mt19937 random(seed);
        storm(random, maxPayload, open, makeRequest, [&] { demo_->takeLines(); });
        if (HasFatalFailure()) return;
        EXPECT_EQ(platform_.manager()->waitExit(0), -1) << "the manager exited";
        EXPECT_EQ(demo_->waitExit(0), -1) << "the demo exited";
        sp<ServiceManager> client = connectToAddress(platform_.address());
        ASSERT_NE(client, nullptr);
        bool listed = false;
        for (const String16& name : client->enumerateServices()) {
            listed = listed || name == String16("demo");
        }
        EXPECT_TRUE(listed);
        sp<IBinder> object = client->lookUpService(String16("demo"));
        ASSERT_NE(object, nullptr);
        Parcel request, reply;
        request.writeInterfaceToken(String16("x"));
        request.writeInt32(42);
        ASSERT_EQ(object->sendTransaction(1, request, &reply, 0), STATUS_OK);
        EXPECT_EQ(parcelBytes(reply), parcelBytes(request));
    }

    PrivatePlatform platform_;
    ChildProcess* demo_ = nullptr;
};

TEST_F(UnderStorm, ManagerAnswersEveryWholeFrameDropsOnlyViolatorsAndServesOn) {
    stormThenServe(
        4711, kMaxManagerRequestPayload,
        [&] {
            RawPeer peer(platform_.address());
            return UniqueFd(::dup(peer.fd()));
        },
        managerRequest);
}

TEST_F(UnderStorm, ServiceAnswersEveryWholeFrameDropsOnlyViolatorsAndServesOn) {
    int32_t objectId = 0;
    stormThenServe(
        1848, kMaxFramePayload, [&] { return connectToDemo(platform_.address(), &objectId); },
        [&](std::mt19937& random) { return serviceRequest(random, objectId); });
}

}  // namespace
}  // namespace parcall::fuzz
