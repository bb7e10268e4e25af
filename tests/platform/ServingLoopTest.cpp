// SPDX-License-Identifier: Apache-2.0
// The books of a user and the serving loop's turns, alone: charges taken and
// given back by what they pay for, the share of a receiver's quota each
// sender may take, turns that go by user, and a held peer dropped by a
// handler while its user is resumed. Peers are socket pairs given any
// user's credentials, so no second user is needed.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "WireBytes.h"
#include "gtest/gtest.h"
#include "platform/serving/ServingLoop.h"

namespace parcall {
namespace {

constexpr uid_t kOwner = 1000;
constexpr uid_t kSender = 2000;

TEST(UserAccountTest, ChargesComeBackWithWhatTheyPayForAndTheBooksBalance) {
    std::vector<uid_t> becameEmpty;
    auto account = std::make_unique<UserAccount>(kOwner, &becameEmpty);
    {
        Charge connection = account->charge(Resource::Connections, 1);
        Charge input = account->charge(Resource::InputBytes, 0);
        input.set(Resource::InputBytes, 4096);
        input.set(Resource::InputBytes, 100);
        Amounts frame(Resource::OutputBytes, 24);
        frame[Resource::Descriptors] = 1;
        Charge queued = account->charge(kSender, frame);
        Charge name = account->charge(Resource::Records, 1);
        Charge moved = std::move(name);

        EXPECT_EQ(account->used(Resource::Connections), 1u);
        EXPECT_EQ(account->used(Resource::InputBytes), 100u);
        EXPECT_EQ(account->used(Resource::Records), 1u);
        // The sender's frame is the owner's to hold, counted apart.
        EXPECT_EQ(account->used(Resource::OutputBytes), 24u);
        EXPECT_EQ(account->usedByOwner(Resource::OutputBytes), 0u);
        EXPECT_EQ(account->usedByActor(kSender, Resource::Descriptors), 1u);
        EXPECT_EQ(account->usedByOthers(Resource::Descriptors), 1u);

        queued.release();
        queued.release();  // once only
        EXPECT_EQ(account->used(Resource::OutputBytes), 0u);
        EXPECT_EQ(account->usedByActor(kSender, Resource::Descriptors), 0u);
        EXPECT_FALSE(account->isEmpty());
        EXPECT_TRUE(becameEmpty.empty());
    }
    EXPECT_TRUE(account->isEmpty());
    for (size_t kind = 0; kind < kResourceKinds; ++kind) {
        EXPECT_EQ(account->used(static_cast<Resource>(kind)), 0u) << kind;
    }
    EXPECT_EQ(becameEmpty, std::vector<uid_t>{kOwner});
}

// Frames and their peers, over socket pairs the test holds the other ends of.
class LoopTest : public ::testing::Test, public ServingLoop::Handler {
  protected:
    // Frame types the handler acts on; any other gets an empty reply.
    static constexpr uint32_t kSilent = 100;      // no reply
    static constexpr uint32_t kLargeReply = 101;  // a reply larger than a socket takes
    static constexpr uint32_t kDropOther = 102;   // drops the peer named in the payload

    ServingLoop& makeLoop(ServingLimits limits) {
        limits.frameTimeout = std::chrono::hours(1);
        loop_ = std::make_unique<ServingLoop>("test", limits, std::set<uid_t>{0}, *this);
        return *loop_;
    }

    // A peer of `uid`; the test's end of it is ends_[its id].
    PeerId addPeer(uid_t uid) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
            return 0;
        ServingLoop::Peer* peer =
            loop_->addPeer(Connection(UniqueFd(pair[0]), false), Credentials{1, uid});
        if (peer == nullptr) return 0;
        ends_[peer->id()].reset(pair[1]);
        return peer->id();
    }

    void sendFrames(PeerId id, uint32_t type, size_t count, std::vector<uint8_t> payload = {}) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < count; ++i) {
            const std::vector<uint8_t> frame =
                testsupport::frameBytes(type, payload, static_cast<uint32_t>(payload.size()));
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        ASSERT_EQ(::send(ends_[id].get(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Reads what the loop wrote to peer `id`; false once the loop closed it.
    bool drain(PeerId id) {
        std::vector<uint8_t> buffer(1 << 16);
        for (;;) {
            const ssize_t got = ::recv(ends_[id].get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            // A peer closed with requests unread reads as reset.
            if (got == 0) return false;
            if (got < 0) return errno == EAGAIN;
        }
    }

    void serveUntilIdle() {
        for (int turn = 0; turn < 100 && loop_->serveReady(0) > 0; ++turn) {
        }
    }

    std::unique_ptr<ServingLoop> loop_;
    // The users whose frames were handled, in order.
    std::vector<uid_t> served_;

  private:
    void handleFrame(ServingLoop& loop, ServingLoop::Peer& peer, const Frame& frame) override {
        served_.push_back(peer.who().uid);
        const auto type = static_cast<uint32_t>(frame.type);
        if (type == kSilent) return;
        if (type == kDropOther) {
            PeerId other = 0;
            std::memcpy(&other, frame.payload.data(), std::min(sizeof other, frame.payload.size()));
            loop.dropPeer(other, nullptr);
        }
        const std::vector<uint8_t> large(type == kLargeReply ? 4 << 20 : 0, 'r');
        loop.reply(peer, STATUS_OK, large.data(), large.size());
    }
    void peerLeaving(ServingLoop&, ServingLoop::Peer&, const char*) override {}

    std::map<PeerId, UniqueFd> ends_;
};

TEST_F(LoopTest, UsersTakeTurnsWhateverTheirNumberOfConnections) {
    makeLoop({});
    // One user with three connections and another with one, each
    // connection with more frames than a turn serves.
    constexpr size_t kFrames = 40;
    for (int i = 0; i < 3; ++i) sendFrames(addPeer(kOwner), kSilent, kFrames);
    sendFrames(addPeer(kSender), kSilent, kFrames);

    for (int turn = 0; turn < 2; ++turn) {
        served_.clear();
        loop_->serveReady(0);
        EXPECT_EQ(std::count(served_.begin(), served_.end(), kOwner),
                  static_cast<long>(ServingLoop::kMostFramesPerUserTurn))
            << "turn " << turn;
        EXPECT_EQ(std::count(served_.begin(), served_.end(), kSender),
                  static_cast<long>(ServingLoop::kMostFramesPerPeerTurn))
            << "turn " << turn;
    }
    // Nothing is lost on the way: every frame is served in the end.
    served_.clear();
    serveUntilIdle();
    EXPECT_EQ(served_.size(), 4 * kFrames - 4 * ServingLoop::kMostFramesPerUserTurn);
}

// A loop run from someone else's sees only the ready descriptor: frames
// left for a later turn must keep it readable, and none left let it rest.
TEST_F(LoopTest, ReadyDescriptorStaysReadableWhileFramesWaitForATurn) {
    makeLoop({});
    const int ready = loop_->readyDescriptor();
    ASSERT_GE(ready, 0);
    sendFrames(addPeer(kOwner), kSilent, 3 * ServingLoop::kMostFramesPerPeerTurn);
    const auto readable = [ready] {
        pollfd watched{ready, POLLIN, 0};
        return ::poll(&watched, 1, 0) == 1;
    };
    for (size_t turn = 0; turn < 3; ++turn) {
        EXPECT_TRUE(readable()) << "turn " << turn;
        loop_->serveReady(0);
    }
    EXPECT_EQ(served_.size(), 3 * ServingLoop::kMostFramesPerPeerTurn);
    EXPECT_FALSE(readable());
}

TEST_F(LoopTest, SendersGetAShareOfAReceiversQuotaAndTrustedOnesKeepRoom) {
    ServingLimits limits;
    limits.maxDescriptorsPerUser = 8;
    limits.maxBytesPerUser = 64 << 20;
    ServingLoop& loop = makeLoop(limits);
    const PeerId service = addPeer(kOwner);
    ServingLoop::Peer& to = *loop.findPeer(service);
    // A service that does not read: its socket is full, and what is sent
    // to it now waits here.
    sendFrames(service, kLargeReply, 1);
    serveUntilIdle();
    // A quarter of 8 each: two handed-over sockets; untrusted senders
    // together six of the eight, root the rest.
    std::vector<int> pairs;
    for (uid_t sender = kSender; sender < kSender + 4; ++sender) {
        for (int i = 0; i < 3; ++i) {
            const bool room = loop.hasRoomFor(to, sender, 16, 1);
            EXPECT_EQ(room, i < 2 && sender < kSender + 3) << sender << " " << i;
            if (!room) continue;
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            ::close(pair[1]);
            loop.send(to, FrameType::Connect, {}, UniqueFd(pair[0]), sender);
        }
    }
    EXPECT_TRUE(loop.hasRoomFor(to, 0, 16, 1));
    // The queue drains as the service reads it, and the room comes back.
    for (int i = 0; i < 200 && loop.accountOf(to).used(Resource::OutputBytes) > 0; ++i) {
        drain(service);
        loop.serveReady(0);
    }
    EXPECT_TRUE(loop.hasRoomFor(to, kSender + 3, 16, 1));
    EXPECT_EQ(loop.accountOf(to).used(Resource::Descriptors), 0u);
}

TEST_F(LoopTest, HeldPeerDroppedByAnotherAsItsUserResumesIsGoneAndTheRestServed) {
    ServingLimits limits;
    limits.maxBytesPerUser = 64 * 1024;
    makeLoop(limits);
    const PeerId reader = addPeer(kOwner);
    const PeerId dropper = addPeer(kOwner);
    const PeerId victim = addPeer(kOwner);
    // A reply larger than the socket takes puts the user over its quota...
    sendFrames(reader, kLargeReply, 1);
    serveUntilIdle();
    // ...so both of these are held, the dropper first.
    std::vector<uint8_t> named(sizeof victim);
    std::memcpy(named.data(), &victim, sizeof victim);
    sendFrames(dropper, kDropOther, 1, named);
    serveUntilIdle();
    sendFrames(victim, kSilent, 1);
    serveUntilIdle();
    EXPECT_EQ(served_.size(), 1u);
    // Once the reply is read, both resume, and serving the first drops the
    // second while it waits for its turn.
    for (int i = 0; i < 200 && served_.size() < 2; ++i) {
        drain(reader);
        loop_->serveReady(0);
    }
    serveUntilIdle();
    EXPECT_EQ(served_.size(), 2u);
    EXPECT_FALSE(drain(victim));
    EXPECT_TRUE(drain(dropper));
    sendFrames(reader, kSilent, 1);
    serveUntilIdle();
    EXPECT_EQ(served_.size(), 3u);
}

}  // namespace
}  // namespace parcall
