// checkManagerFrames of FuzzChecks.h: a whole ManagerDaemon in this process,
// driven turn by turn from here, so that every input is served the same way
// and a hang shows up as a loop that never goes idle rather than a timeout.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "FuzzChecks.h"
#include "platform/Connection.h"
#include "platform/Parcel.h"
#include "svcmgrd/ManagerDaemon.h"

namespace parcall::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHostileConnections = 4;
// Turns of the loop after which a manager that still has events is spinning.
constexpr int kMostTurnsToIdle = 200;
const char16_t kServiceName[] = u"demo";

// Small limits, so that short inputs reach them.
ManagerLimits fuzzLimits() {
    ManagerLimits limits;
    limits.maxRegistrationsPerPeer = 4;
    limits.maxQueuedBytesPerPeer = 64 * 1024;
    limits.maxQueuedDescriptorsPerPeer = 4;
    return limits;
}

Bytes frame(FrameType type, const Parcel& payload) {
    Bytes bytes(kFrameHeaderSize);
    encodeFrameHeader(bytes.data(), type, static_cast<uint32_t>(payload.dataSize()));
    bytes.insert(bytes.end(), payload.data(), payload.data() + payload.dataSize());
    return bytes;
}

// A listening socket with a fresh abstract name the kernel picks.
UniqueFd listenAnywhere(sockaddr_un* address, socklen_t* length) {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un unnamed{};
    unnamed.sun_family = AF_UNIX;
    *length = sizeof *address;
    if (!listener.valid() ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&unnamed), sizeof(sa_family_t)) != 0 ||
        ::listen(listener.get(), 16) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(address), length) != 0) {
        return UniqueFd();
    }
    return listener;
}

// One connection to the manager, written raw and read as frames.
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
        }
    }

    Connection connection;
    Bytes sent;
    size_t replies = 0;
    Frame lastReply;
    bool sentDescriptor = false;
    bool shutDown = false;
    bool closed = false;  // by the manager, as far as this side can tell
};

class Harness {
  public:
    Harness() : daemon_(listenAnywhere(&address_, &addressLength_), {}, fuzzLimits()) {}

    std::string start() {
        host_ = connect();
        bystander_ = connect();
        if (host_ == nullptr || bystander_ == nullptr) return "cannot connect to the manager";
        Parcel registration;
        registration.writeInt32(7);
        registration.writeString16(String16(kServiceName));
        const Bytes bytes = frame(FrameType::Register, registration);
        host_->send(bytes.data(), bytes.size(), -1);
        std::string failure = serveUntilIdle();
        if (failure.empty() && statusOf(host_->lastReply) != STATUS_OK) {
            failure = "the host cannot register";
        }
        return failure;
    }

    std::string run(const uint8_t* data, size_t size) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
        const UniqueFd unasked(ends[0]);
        const UniqueFd unaskedToo(ends[1]);
        for (size_t at = 0; at < size;) {
            const uint8_t operation = data[at++];
            std::unique_ptr<Peer>& peer = hostile_[operation & 3];
            const unsigned action = operation >> 2 & 7;
            size_t length = 0;
            if (action <= 3 && at < size) {
                const size_t wanted = data[at++] + 1u;
                length = std::min(wanted, size - at);
            }
            if (peer == nullptr && action <= 3) {
                peer = connect();
                if (peer == nullptr) return "cannot connect to the manager";
            }
            if (peer != nullptr) act(*peer, action, data + at, length, unasked.get());
            if (action == 5) peer.reset();
            at += length;
            std::string failure = serveUntilIdle();
            if (failure.empty() && action == 6) failure = othersAreServed();
            if (!failure.empty()) return failure;
        }
        std::string failure = othersAreServed();
        for (size_t i = 0; failure.empty() && i < kHostileConnections; ++i) {
            if (hostile_[i] != nullptr) failure = everyFrameAnswered(*hostile_[i], i);
        }
        return failure;
    }

  private:
    std::unique_ptr<Peer> connect() {
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!socket.valid() ||
            ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address_), addressLength_) != 0) {
            return nullptr;
        }
        return std::make_unique<Peer>(std::move(socket));
    }

    // Actions 0-2 send a chunk, 3 sends one with a descriptor no frame asks
    // for, 4 reads what the manager sent, 5 closes the connection (the next
    // chunk opens another), 6 checks that the others are served, 7 shuts
    // down the writing side.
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

    std::string serveUntilIdle() {
        for (int turn = 0; turn < kMostTurnsToIdle; ++turn) {
            if (daemon_.serveReady(0) == 0) {
                host_->drain();
                if (host_->closed) return "the host of the service was dropped";
                return {};
            }
        }
        return "the manager's loop never goes idle";
    }

    static Status statusOf(const Frame& reply) {
        if (reply.type != FrameType::Reply || reply.payload.size() < kReplyPrefixSize) {
            return STATUS_BAD_MESSAGE;
        }
        return static_cast<Status>(loadWireWord(reply.payload.data()));
    }

    // Sends one request from the bystander and takes its reply.
    std::string ask(FrameType type, const Parcel& payload, Frame* reply, UniqueFd* attached) {
        const Bytes bytes = frame(type, payload);
        if (bystander_->send(bytes.data(), bytes.size(), -1) != bytes.size()) {
            return "the bystander cannot send";
        }
        std::string failure = serveUntilIdle();
        if (!failure.empty()) return failure;
        const size_t before = bystander_->replies;
        Connection& connection = bystander_->connection;
        const Progress read = connection.receiveAvailable();
        if (read == Progress::Closed) return "the bystander was dropped";
        if (connection.takeFrame(reply) != Progress::Done || reply->type != FrameType::Reply) {
            return "the bystander's request went unanswered";
        }
        *attached = connection.takeDescriptor();
        bystander_->replies = before + 1;
        return {};
    }

    // A well-behaved client, connected all along, looks the service up and
    // finds it listed; the service's host is still there.
    std::string othersAreServed() {
        Parcel name;
        name.writeString16(String16(kServiceName));
        Frame reply;
        UniqueFd attached;
        std::string failure = ask(FrameType::LookUp, name, &reply, &attached);
        if (!failure.empty()) return failure;
        if (statusOf(reply) != STATUS_OK || !attached.valid()) {
            return "the bystander's lookup failed";
        }
        failure = ask(FrameType::Enumerate, Parcel(), &reply, &attached);
        if (!failure.empty()) return failure;
        Parcel listing;
        listing.setData(reply.payload.data() + kReplyPrefixSize,
                        reply.payload.size() - kReplyPrefixSize);
        const int32_t count = listing.readInt32();
        bool listed = false;
        for (int32_t i = 0; i < count && !listing.isMalformed(); ++i) {
            if (listing.readString16() == String16(kServiceName)) listed = true;
        }
        if (statusOf(reply) != STATUS_OK || listing.isMalformed() || listing.dataAvail() != 0 ||
            !listed) {
            return "the bystander's listing is wrong";
        }
        return {};
    }

    // Once the manager has had its turns and the peer has read everything,
    // every whole frame it sent has one reply. Only a peer that broke the
    // protocol, hung up, or hosts names it does not take connections for
    // may have lost its connection instead.
    std::string everyFrameAnswered(Peer& peer, size_t index) {
        for (size_t before = SIZE_MAX; before != peer.replies && !peer.closed;) {
            before = peer.replies;
            std::string failure = serveUntilIdle();
            if (!failure.empty()) return failure;
            peer.drain();
        }
        bool oversized = false;
        const std::vector<FrameExtent> frames =
            partFrames(peer.sent.data(), peer.sent.size(), &oversized);
        if (peer.closed) {
            bool registered = false;
            for (const FrameExtent& whole : frames) {
                registered = registered || whole.type == static_cast<uint32_t>(FrameType::Register);
            }
            if (oversized || peer.sentDescriptor || peer.shutDown || registered) return {};
            char text[96];
            std::snprintf(text, sizeof text, "connection %zu was dropped after %zu whole frames",
                          index, frames.size());
            return text;
        }
        if (oversized || peer.replies != frames.size()) {
            char text[96];
            std::snprintf(text, sizeof text, "connection %zu: %zu replies to %zu whole frames%s",
                          index, peer.replies, frames.size(),
                          oversized ? " and one too large" : "");
            return text;
        }
        return {};
    }

    sockaddr_un address_{};
    socklen_t addressLength_ = 0;
    ManagerDaemon daemon_;
    std::unique_ptr<Peer> host_;
    std::unique_ptr<Peer> bystander_;
    std::array<std::unique_ptr<Peer>, kHostileConnections> hostile_;
};

}  // namespace

std::string checkManagerFrames(const uint8_t* data, size_t size) {
    Harness harness;
    std::string failure = harness.start();
    return failure.empty() ? harness.run(data, size) : failure;
}

}  // namespace parcall::fuzz
