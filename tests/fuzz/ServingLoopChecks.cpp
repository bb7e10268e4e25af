// SPDX-License-Identifier: Apache-2.0
// checkManagerFrames and checkServiceFrames of FuzzChecks.h: the serving
// loop from both sides, a whole ManagerDaemon or a whole ServiceHost in this
// process, driven turn by turn from here, so that every input is served the
// same way and a hang shows up as a loop that never goes idle rather than a
// timeout. Both run the same steps over four hostile connections; what
// differs is how a connection is made and what "others are served" means.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <set>

#include "FuzzChecks.h"
#include "WireBytes.h"
#include "platform/Parcel.h"
#include "platform/client/ManagerAddress.h"
#include "platform/service/ServiceHost.h"
#include "platform/wire/Connection.h"
#include "svcdemo/TestDoubles.h"
#include "svcmgrd/ManagerDaemon.h"

namespace parcall::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::frameBytes;
using testsupport::replyStatus;

constexpr size_t kHostileConnections = 4;
// Turns of the loop after which a loop that still has events is spinning.
constexpr int kMostTurnsToIdle = 200;
const char16_t kServiceName[] = u"demo";
constexpr int32_t kObjectId = 7;
// A frame timeout no run comes near: nothing here depends on time.
constexpr std::chrono::hours kNoFrameTimeout{1};

// One connection to the loop under test, written raw and read as frames.
struct Peer {
    explicit Peer(UniqueFd socket) : connection(std::move(socket), true) {}

    // Sends what the socket takes now; the rest of a chunk is lost, as when
    // a writer gives up. Returns what went out.
    size_t send(const uint8_t* bytes, size_t length, int descriptor) {
        const ssize_t count = sendWithDescriptor(connection.fd(), bytes, length, descriptor);
        if (count <= 0) return 0;
        sent.insert(sent.end(), bytes, bytes + count);
        if (descriptor >= 0) sentDescriptor = true;
        return static_cast<size_t>(count);
    }

    // Takes every frame that has arrived, counting replies and closing the
    // sockets handed over.
    void drain() {
        while (!closed) {
            const Progress read = connection.receiveAvailable();
            Frame frame;
            while (connection.takeFrame(&frame) == Progress::Done) {
                if (frame.type == FrameType::Reply) {
                    ++replies;
                    lastReply = frame;
                }
                connection.takeDescriptor();
            }
            if (read == Progress::Closed || read == Progress::Violation) closed = true;
            if (read != Progress::Done) return;
            ++reads;
        }
    }

    Connection connection;
    Bytes sent;
    size_t replies = 0;
    size_t reads = 0;  // that brought something
    Frame lastReply;
    bool sentDescriptor = false;
    bool shutDown = false;
    bool closed = false;  // by the other side, as far as this side can tell
};

class Harness {
  public:
    virtual ~Harness() = default;

    std::string run(const uint8_t* data, size_t size) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
        const UniqueFd unasked(ends[0]);
        const UniqueFd unaskedToo(ends[1]);
        for (size_t at = 0; at < size;) {
            const uint8_t operation = data[at++];
            const size_t index = operation & 3;
            std::unique_ptr<Peer>& peer = hostile_[index];
            const unsigned action = operation >> 2 & 7;
            size_t length = 0;
            if (action <= 3 && at < size) {
                const size_t wanted = data[at++] + 1u;
                length = std::min(wanted, size - at);
            }
            if (peer == nullptr && action <= 3) {
                peer = connectHostile(index);
                if (peer == nullptr) return "cannot connect";
            }
            if (peer != nullptr) act(*peer, action, data + at, length, unasked.get());
            if (action == 5) peer.reset();
            at += length;
            std::string failure = serveUntilIdle();
            if (failure.empty() && action == 6) failure = othersAreServed();
            if (!failure.empty()) return failure;
        }
        std::string failure = othersAreServed();
        return failure.empty() ? everyFrameAnswered() : failure;
    }

  protected:
    // A new connection for hostile connection `index`.
    virtual std::unique_ptr<Peer> connectHostile(size_t index) = 0;
    // One turn of the loop, not waiting; how many events it served.
    virtual size_t serveTurn() = 0;
    // What must survive every step: "" or what did not.
    virtual std::string sideIntact() = 0;
    // A well-behaved peer of another user is served as it should be.
    virtual std::string othersAreServed() = 0;
    // The largest frame the loop takes from a hostile connection.
    virtual size_t maxPayload() const = 0;

    std::string serveUntilIdle() {
        for (int turn = 0; turn < kMostTurnsToIdle; ++turn) {
            if (serveTurn() == 0) return sideIntact();
        }
        return "the loop never goes idle";
    }

    // The bystander sends one request and takes its reply, once the loop
    // has served it.
    std::string ask(Peer& bystander, const Bytes& request, Frame* reply, UniqueFd* attached) {
        if (bystander.send(request.data(), request.size(), -1) != request.size()) {
            return "the bystander cannot send";
        }
        std::string failure = serveUntilIdle();
        if (!failure.empty()) return failure;
        if (bystander.connection.receiveAvailable() == Progress::Closed) {
            return "the bystander was dropped";
        }
        if (bystander.connection.takeFrame(reply) != Progress::Done ||
            reply->type != FrameType::Reply) {
            return "the bystander's request went unanswered";
        }
        *attached = bystander.connection.takeDescriptor();
        return {};
    }

  private:
    // Actions 0-2 send a chunk, 3 sends one with a descriptor no frame asks
    // for, 4 reads what came back, 5 closes the connection (the next chunk
    // opens another), 6 checks that the others are served, 7 shuts down the
    // writing side.
    void act(Peer& peer, unsigned action, const uint8_t* chunk, size_t length, int unasked) {
        if (action <= 3 && !peer.shutDown && length > 0) {
            peer.send(chunk, length, action == 3 ? unasked : -1);
        } else if (action == 4) {
            peer.drain();
        } else if (action == 7 && !peer.shutDown) {
            ::shutdown(peer.connection.fd(), SHUT_WR);
            peer.shutDown = true;
        }
    }

    // A peer that has stopped in the middle of a frame gives up on it: it
    // shuts down its writing side, and whatever it held of its user's quota
    // goes with it.
    void abandonUnfinishedFrames() {
        for (const std::unique_ptr<Peer>& peer : hostile_) {
            if (peer == nullptr || peer->shutDown) continue;
            bool oversized = false;
            const std::vector<FrameExtent> frames =
                partFrames(peer->sent.data(), peer->sent.size(), maxPayload(), &oversized);
            const size_t whole = frames.empty() ? 0 : frames.back().offset + frames.back().length;
            if (oversized || whole != peer->sent.size()) {
                ::shutdown(peer->connection.fd(), SHUT_WR);
                peer->shutDown = true;
            }
        }
    }

    // Once the loop has had its turns and every peer has read everything,
    // every whole frame a peer sent has one reply: a user held back for its
    // unread replies is read again once it reads them. Only a peer that
    // broke the protocol or hung up may have lost its connection instead.
    std::string everyFrameAnswered() {
        abandonUnfinishedFrames();
        // Until a round brings nothing more: a reply larger than the
        // socket's buffer takes several.
        for (size_t before = SIZE_MAX;;) {
            std::string failure = serveUntilIdle();
            if (!failure.empty()) return failure;
            size_t reads = 0;
            for (const std::unique_ptr<Peer>& peer : hostile_) {
                if (peer == nullptr) continue;
                peer->drain();
                reads += peer->reads;
            }
            if (reads == before) break;
            before = reads;
        }
        for (size_t i = 0; i < kHostileConnections; ++i) {
            if (hostile_[i] == nullptr) continue;
            std::string failure = answeredOrExcused(*hostile_[i], i);
            if (!failure.empty()) return failure;
        }
        return {};
    }

    std::string answeredOrExcused(const Peer& peer, size_t index) {
        bool oversized = false;
        const std::vector<FrameExtent> frames =
            partFrames(peer.sent.data(), peer.sent.size(), maxPayload(), &oversized);
        if (peer.closed) {
            if (oversized || peer.sentDescriptor || peer.shutDown) return {};
            return describe("connection %zu was dropped after %zu whole frames", index,
                            frames.size());
        }
        if (oversized || peer.replies != frames.size()) {
            return describe("connection %zu: %zu replies to %zu whole frames%s", index,
                            peer.replies, frames.size(), oversized ? " and one too large" : "");
        }
        return {};
    }

    std::array<std::unique_ptr<Peer>, kHostileConnections> hostile_;
};

// A listening socket with a fresh abstract name the kernel picks.
UniqueFd listenAnywhere(ManagerAddress* address) {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un unnamed{};
    unnamed.sun_family = AF_UNIX;
    sockaddr* named = reinterpret_cast<sockaddr*>(&address->socketAddress);
    address->length = sizeof address->socketAddress;
    if (!listener.valid() ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&unnamed), sizeof(sa_family_t)) != 0 ||
        ::listen(listener.get(), 16) != 0 ||
        ::getsockname(listener.get(), named, &address->length) != 0) {
        return UniqueFd();
    }
    return listener;
}

constexpr uid_t kBystanderUid = 2000;
// Hostile connections 0 and 2 are one user, 1 and 3 another.
constexpr uid_t kHostileUids[] = {3000, 3001};

// Small limits, so that short inputs reach them: two connections' buffers
// and a little more put a user at its quota, so hostile users are held
// back and resumed while their registrations come and go.
ManagerLimits managerLimits() {
    ManagerLimits limits;
    limits.maxRegistrationsPerPeer = 4;
    limits.serving.maxBytesPerUser = 12 * 1024;
    limits.serving.frameTimeout = kNoFrameTimeout;
    return limits;
}

// The hostile users may register, so that a lookup or listing of one
// collects the hang-up of another's host.
AccessPolicy hostileUsersMayRegister() {
    AccessPolicy policy;
    policy.allowedUids = {kHostileUids[0], kHostileUids[1]};
    return policy;
}

// A manager with a service's host registered and a bystander client of
// this process's user; the hostile connections are two other users'.
class ManagerHarness final : public Harness {
  public:
    ManagerHarness()
        : daemon_(listenAnywhere(&address_), hostileUsersMayRegister(), managerLimits()) {}

    std::string start() {
        host_ = connect();
        bystander_ = connect();
        if (host_ == nullptr || bystander_ == nullptr) return "cannot connect to the manager";
        const Bytes bytes = testsupport::registrationBytes(kObjectId, String16(kServiceName));
        host_->send(bytes.data(), bytes.size(), -1);
        std::string failure = serveUntilIdle();
        if (failure.empty() && replyStatus(host_->lastReply) != STATUS_OK) {
            failure = "the host cannot register";
        }
        return failure;
    }

  private:
    std::unique_ptr<Peer> connect() {
        UniqueFd socket = connectToManager(address_);
        return socket.valid() ? std::make_unique<Peer>(std::move(socket)) : nullptr;
    }

    std::unique_ptr<Peer> connectHostile(size_t index) override {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
            return nullptr;
        }
        UniqueFd ours(ends[0]);
        if (!daemon_.adoptPeer(UniqueFd(ends[1]), Credentials{4242, kHostileUids[index % 2]})) {
            return nullptr;
        }
        return std::make_unique<Peer>(std::move(ours));
    }
    size_t serveTurn() override { return daemon_.serveReady(0); }
    size_t maxPayload() const override { return kMaxManagerRequestPayload; }

    std::string sideIntact() override {
        host_->drain();
        return host_->closed ? "the host of the service was dropped" : "";
    }

    // A well-behaved client, connected all along, looks the service up and
    // finds it listed.
    std::string othersAreServed() override {
        Parcel name;
        name.writeString16(String16(kServiceName));
        Frame reply;
        UniqueFd attached;
        std::string failure =
            ask(*bystander_, frameBytes(FrameType::LookUp, name), &reply, &attached);
        if (!failure.empty()) return failure;
        if (replyStatus(reply) != STATUS_OK || !attached.valid()) {
            return "the bystander's lookup failed";
        }
        failure = ask(*bystander_, frameBytes(FrameType::Enumerate, Parcel()), &reply, &attached);
        if (!failure.empty()) return failure;
        std::set<String16> names;
        if (replyStatus(reply) != STATUS_OK || !testsupport::listedNames(reply, &names) ||
            names.count(String16(kServiceName)) == 0) {
            return "the bystander's listing is wrong";
        }
        return {};
    }

    ManagerAddress address_;
    ManagerDaemon daemon_;
    std::unique_ptr<Peer> host_;
    std::unique_ptr<Peer> bystander_;
};

// Small limits, so that short inputs reach them: a user's two connections
// with their buffers, and little more than a few kilobytes of a frame or of
// replies left unread, hold that user back.
ServingLimits serviceLimits() {
    ServingLimits limits;
    limits.maxPeers = 8;
    limits.maxUntrustedPeers = 6;
    limits.maxPeersPerUser = 2;
    limits.maxBytesPerUser = 12 * 1024;
    limits.frameTimeout = kNoFrameTimeout;
    return limits;
}

// The smallest socket buffers the kernel allows, so that replies left
// unread soon wait in the host's own queue.
void shrinkBuffers(int sending, int receiving) {
    const int smallest = 1;
    ::setsockopt(sending, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    ::setsockopt(receiving, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
}

// A service process's host, its end of the manager link held here: the
// harness plays the manager, handing over a bystander's connection and the
// hostile ones, each with its user.
class ServiceHarness final : public Harness {
  public:
    ServiceHarness()
        : host_({{kObjectId, new demo::RawEchoService(String16(kServiceName))}}, serviceLimits()) {}

    std::string start() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
            return "no socket pair";
        }
        manager_.reset(ends[0]);
        if (!host_.attachManager(Connection(UniqueFd(ends[1]), true), Credentials{1, 0})) {
            return "the host takes no manager";
        }
        bystander_ = handOver(kBystanderUid);
        return bystander_ == nullptr ? "cannot hand the bystander over" : serveUntilIdle();
    }

  private:
    // A socket pair, one end handed to the host as a client of `uid`.
    std::unique_ptr<Peer> handOver(uid_t uid) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
            return nullptr;
        }
        const UniqueFd serviceEnd(ends[1]);
        shrinkBuffers(ends[1], ends[0]);
        Parcel who;
        who.writeInt32(static_cast<int32_t>(uid));
        who.writeInt32(4242);  // pid
        const Bytes connect = frameBytes(FrameType::Connect, who);
        if (sendWithDescriptor(manager_.get(), connect.data(), connect.size(), serviceEnd.get()) !=
            static_cast<ssize_t>(connect.size())) {
            ::close(ends[0]);
            return nullptr;
        }
        return std::make_unique<Peer>(UniqueFd(ends[0]));
    }

    std::unique_ptr<Peer> connectHostile(size_t index) override {
        return handOver(kHostileUids[index % 2]);
    }
    size_t serveTurn() override { return host_.serveReady(0); }
    size_t maxPayload() const override { return kMaxFramePayload; }

    std::string sideIntact() override {
        return host_.managerLink() == STATUS_OK ? "" : "the host lost its manager";
    }

    // The bystander's transaction comes back as it went.
    std::string othersAreServed() override {
        Parcel request;
        request.writeInt32(kObjectId);
        request.writeInt32(1);  // code
        request.writeInt32(0);  // flags
        request.writeInt32(42);
        Frame reply;
        UniqueFd attached;
        std::string failure =
            ask(*bystander_, frameBytes(FrameType::Transaction, request), &reply, &attached);
        if (!failure.empty()) return failure;
        const uint8_t answer[] = {42, 0, 0, 0};
        if (replyStatus(reply) != STATUS_OK || reply.payload.size() != kReplyPrefixSize + 4 ||
            std::memcmp(&reply.payload[kReplyPrefixSize], answer, 4) != 0) {
            return "the bystander's transaction came back wrong";
        }
        return {};
    }

    ServiceHost host_;
    UniqueFd manager_;
    std::unique_ptr<Peer> bystander_;
};

template <typename SomeHarness>
std::string check(const uint8_t* data, size_t size) {
    SomeHarness harness;
    std::string failure = harness.start();
    return failure.empty() ? harness.run(data, size) : failure;
}

}  // namespace

std::string checkManagerFrames(const uint8_t* data, size_t size) {
    return check<ManagerHarness>(data, size);
}

std::string checkServiceFrames(const uint8_t* data, size_t size) {
    return check<ServiceHarness>(data, size);
}

}  // namespace parcall::fuzz
