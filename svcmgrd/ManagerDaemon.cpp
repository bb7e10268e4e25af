#include "ManagerDaemon.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/Parcel.h"
#include "platform/Wire.h"

namespace parcall {
namespace {

constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kStopKey = 1;
constexpr size_t kListingPrefixBytes = kReplyPrefixSize + 4;

size_t encodedStringBytes(const String16& text) {
    return 4 + ((2 * text.size() + 3) & ~size_t{3});
}

// A request's payload must hold exactly its fields: anything left over means
// the sender and we disagree about the format.
bool readCompletely(const Parcel& request) {
    return !request.isMalformed() && request.dataAvail() == 0;
}

}  // namespace

ManagerDaemon::ManagerDaemon(UniqueFd listener, RegistrationPolicy policy, ManagerLimits limits)
    : listener_(std::move(listener)),
      policy_(std::move(policy)),
      limits_(limits),
      listening_(poller_.valid() && poller_.add(listener_.get(), EPOLLIN, kListenerKey)),
      listingBytes_(kListingPrefixBytes) {
    policy_.allowedUids.insert(::geteuid());
    policy_.allowedUids.insert(0);
}

bool ManagerDaemon::run(int stopFd) {
    if (!listening_ || (stopFd >= 0 && !poller_.add(stopFd, EPOLLIN, kStopKey))) return false;
    while (!stopping_) serveReady(-1);
    return true;
}

size_t ManagerDaemon::serveReady(int timeoutMs) {
    const std::vector<epoll_event>& events = poller_.wait(timeoutMs);
    for (const epoll_event& event : events) {
        // Copied out: epoll_event is packed, and a reference to its field
        // would be misaligned.
        const uint64_t key = event.data.u64;
        if (key == kStopKey) {
            stopping_ = true;
            break;
        }
        if (key == kListenerKey) {
            acceptPeers();
            continue;
        }
        auto found = peers_.find(key);
        if (found != peers_.end()) servePeer(*found->second, event.events);
    }
    dropped_.clear();
    return events.size();
}

void ManagerDaemon::acceptPeers() {
    for (;;) {
        UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!socket.valid()) {
            if (errno == EINTR) continue;
            // Out of descriptors, the listener would stay readable and spin
            // the loop; it waits instead until a peer leaves.
            if (errno == EMFILE || errno == ENFILE) {
                std::fprintf(stderr, "svcmgrd: out of descriptors; new peers wait\n");
                poller_.modify(listener_.get(), 0, kListenerKey);
                listenerPaused_ = true;
            }
            return;
        }
        if (peers_.size() >= limits_.maxPeers) {
            std::fprintf(stderr, "svcmgrd: refused a connection: already %zu peers\n",
                         peers_.size());
            continue;
        }
        auto peer = std::make_unique<Peer>(nextPeerId_++, std::move(socket));
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(peer->connection.fd(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) ==
            0) {
            peer->pid = credentials.pid;
            peer->uid = credentials.uid;
        }
        poller_.add(peer->connection.fd(), EPOLLIN, peer->id);
        peers_[peer->id] = std::move(peer);
    }
}

void ManagerDaemon::servePeer(Peer& peer, uint32_t events) {
    const uint64_t id = peer.id;
    Connection& connection = peer.connection;
    if ((events & EPOLLOUT) != 0 && connection.sendQueued() == Progress::Closed) {
        return dropPeer(id, nullptr);
    }
    Progress read = Progress::Pending;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !connection.hasQueuedOutput()) {
        read = connection.receiveAvailable();
    }
    Frame frame;
    Progress taken = Progress::Pending;
    while (read != Progress::Violation && !connection.hasQueuedOutput() &&
           (taken = connection.takeFrame(&frame)) == Progress::Done) {
        handleFrame(peer, frame);
        if (connection.sendQueued() == Progress::Closed) return dropPeer(id, nullptr);
    }
    if (read == Progress::Violation || taken == Progress::Violation) {
        return dropPeer(id, connection.violation());
    }
    if (read == Progress::Closed) return dropPeer(id, nullptr);
    updateInterest(peer);
}

void ManagerDaemon::updateInterest(Peer& peer) {
    // While replies wait to be written, the peer's further requests wait too.
    // Almost always nothing changes, and then no system call is made.
    const uint32_t interest = peer.connection.hasQueuedOutput() ? EPOLLOUT : EPOLLIN;
    if (interest == peer.interest) return;
    poller_.modify(peer.connection.fd(), interest, peer.id);
    peer.interest = interest;
}

void ManagerDaemon::handleFrame(Peer& peer, const Frame& frame) {
    Parcel request;
    request.setData(frame.payload.data(), frame.payload.size());
    switch (frame.type) {
        case FrameType::LookUp:
            return handleLookUp(peer, request);
        case FrameType::Enumerate:
            return handleEnumerate(peer);
        case FrameType::Register:
            return handleRegister(peer, request);
        default:
            return reply(peer, STATUS_UNKNOWN_CODE);
    }
}

void ManagerDaemon::dropExitedHosts(const Peer& asking, uint64_t onlyHost) {
    std::vector<pollfd> hosts;
    std::vector<uint64_t> ids;
    for (const auto& entry : peers_) {
        const Peer& host = *entry.second;
        if (host.registrations == 0 || &host == &asking) continue;
        if (onlyHost != 0 && host.id != onlyHost) continue;
        hosts.push_back({host.connection.fd(), POLLRDHUP, 0});
        ids.push_back(host.id);
    }
    if (hosts.empty() || ::poll(hosts.data(), hosts.size(), 0) <= 0) return;
    for (size_t i = 0; i < hosts.size(); ++i) {
        if ((hosts[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) dropPeer(ids[i], nullptr);
    }
}

void ManagerDaemon::handleLookUp(Peer& peer, const Parcel& request) {
    const String16 name = request.readString16();
    // The service processes the client already has a connection to; a
    // client that keeps none may end the request after the name.
    const int32_t heldCount = request.dataAvail() > 0 ? request.readInt32() : 0;
    if (heldCount < 0 || static_cast<size_t>(heldCount) > kMaxHeldConnections) {
        return reply(peer, STATUS_BAD_MESSAGE);
    }
    std::array<int64_t, kMaxHeldConnections> held{};
    for (int32_t i = 0; i < heldCount; ++i) held[static_cast<size_t>(i)] = request.readInt64();
    if (!readCompletely(request)) return reply(peer, STATUS_BAD_MESSAGE);

    auto found = registry_.find(name);
    if (found != registry_.end()) {
        dropExitedHosts(peer, found->second.peerId);
        found = registry_.find(name);
    }
    if (found == registry_.end()) return reply(peer, STATUS_NOT_FOUND);
    Peer& host = *peers_.find(found->second.peerId)->second;
    Parcel result;
    result.writeInt64(static_cast<int64_t>(host.id));
    result.writeInt32(found->second.objectId);
    const auto heldEnd = held.begin() + heldCount;
    if (std::find(held.begin(), heldEnd, static_cast<int64_t>(host.id)) != heldEnd) {
        return reply(peer, STATUS_OK, &result);
    }

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        return reply(peer, STATUS_LIMIT_REACHED);
    }
    UniqueFd clientEnd(ends[0]);
    UniqueFd serviceEnd(ends[1]);
    Connection& hostConnection = host.connection;
    hostConnection.queueFrame(FrameType::Connect, {}, std::move(serviceEnd));
    reply(peer, STATUS_OK, &result, std::move(clientEnd));

    // The service's process may be slow to read; a backlog too long means
    // it does not read at all, and it goes with its names.
    if (hostConnection.queuedBytes() > limits_.maxQueuedBytesPerPeer ||
        hostConnection.queuedDescriptors() > limits_.maxQueuedDescriptorsPerPeer) {
        return dropPeer(host.id, "does not take the connections handed to it");
    }
    if (&host != &peer) {
        if (hostConnection.sendQueued() == Progress::Closed) return dropPeer(host.id, nullptr);
        updateInterest(host);
    }
}

void ManagerDaemon::handleEnumerate(Peer& peer) {
    dropExitedHosts(peer, 0);
    Parcel listing;
    listing.writeInt32(static_cast<int32_t>(registry_.size()));
    for (const auto& entry : registry_) listing.writeString16(entry.first);
    reply(peer, STATUS_OK, &listing);
}

bool ManagerDaemon::mayRegister(const Peer& peer) const {
    return policy_.allowedUids.count(peer.uid) != 0;
}

void ManagerDaemon::handleRegister(Peer& peer, const Parcel& request) {
    const int32_t objectId = request.readInt32();
    const String16 name = request.readString16();
    if (!readCompletely(request)) return reply(peer, STATUS_BAD_MESSAGE);
    if (!mayRegister(peer)) return reply(peer, STATUS_NOT_PERMITTED);
    if (name.isEmpty() || name.size() > kMaxServiceNameUnits) return reply(peer, STATUS_BAD_VALUE);
    if (registry_.count(name) != 0) return reply(peer, STATUS_NAME_TAKEN);
    const size_t listingGrowth = encodedStringBytes(name);
    if (peer.registrations >= limits_.maxRegistrationsPerPeer ||
        listingBytes_ + listingGrowth > kMaxFramePayload) {
        return reply(peer, STATUS_LIMIT_REACHED);
    }
    registry_.emplace(name, Registration{peer.id, objectId});
    listingBytes_ += listingGrowth;
    ++peer.registrations;
    reply(peer, STATUS_OK);
}

void ManagerDaemon::reply(Peer& peer, Status status, const Parcel* body, UniqueFd descriptor) {
    const uint8_t* bytes = body ? body->data() : nullptr;
    const size_t length = body ? body->dataSize() : 0;
    peer.connection.queueFrame(FrameType::Reply, {{&status, sizeof status}, {bytes, length}},
                               std::move(descriptor));
}

void ManagerDaemon::dropPeer(uint64_t peerId, const char* why) {
    auto found = peers_.find(peerId);
    if (found == peers_.end()) return;
    Peer& peer = *found->second;
    if (why != nullptr) {
        std::fprintf(stderr, "svcmgrd: dropped peer %llu (pid %d, uid %u): %s\n",
                     static_cast<unsigned long long>(peer.id), static_cast<int>(peer.pid),
                     static_cast<unsigned>(peer.uid), why);
    }
    if (peer.registrations > 0) {
        for (auto entry = registry_.begin(); entry != registry_.end();) {
            if (entry->second.peerId == peerId) {
                listingBytes_ -= encodedStringBytes(entry->first);
                entry = registry_.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    poller_.remove(peer.connection.fd());
    peer.connection.close();
    if (listenerPaused_) {
        poller_.modify(listener_.get(), EPOLLIN, kListenerKey);
        listenerPaused_ = false;
    }
    // Kept until the loop's turn ends: the caller may still hold the peer.
    dropped_.push_back(std::move(found->second));
    peers_.erase(found);
}

}  // namespace parcall
