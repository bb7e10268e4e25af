// SPDX-License-Identifier: Apache-2.0
#include "ManagerDaemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/Wire.h"

namespace parcall {
namespace {

constexpr size_t kListingPrefixBytes = kReplyPrefixSize + 4;

// What one name adds to the listing reply: the name, then its process's
// host id and its object id there.
size_t listedEntryBytes(const String16& name) {
    return 4 + ((2 * name.size() + 3) & ~size_t{3}) + 8 + 4;
}

// A request's payload must hold exactly its fields: anything left over means
// the sender and we disagree about the format.
bool readCompletely(const Parcel& request) {
    return !request.isMalformed() && request.dataAvail() == 0;
}

bool isAcceptableName(const String16& name) {
    return !name.isEmpty() && isWithinNameRules(name.view());
}

std::set<uid_t> trustedUsers(AccessPolicy policy) {
    policy.allowedUids.insert(::geteuid());
    policy.allowedUids.insert(0);
    return std::move(policy.allowedUids);
}

}  // namespace

ManagerDaemon::ManagerDaemon(UniqueFd listener, AccessPolicy policy, ManagerLimits limits)
    : listener_(std::move(listener)),
      limits_(limits),
      listingBytes_(kListingPrefixBytes),
      loop_("svcmgrd", limits.serving, trustedUsers(policy), *this),
      listening_(loop_.listenOn(listener_.get(), policy.isPublic, kMaxManagerRequestPayload)) {}

bool ManagerDaemon::run(int stopFd) {
    if (!listening_ || (stopFd >= 0 && !loop_.watchStop(stopFd))) return false;
    loop_.run();
    return true;
}

void ManagerDaemon::handleFrame(ServingLoop&, Peer& peer, const Frame& frame) {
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

void ManagerDaemon::peerLeaving(ServingLoop&, Peer& peer, const char*) {
    auto hosted = namesOfHost_.find(peer.id);
    if (hosted == namesOfHost_.end()) return;
    for (auto entry = registry_.begin(); entry != registry_.end();) {
        if (entry->second.host == peer.id) {
            listingBytes_ -= listedEntryBytes(entry->first);
            entry = registry_.erase(entry);
        } else {
            ++entry;
        }
    }
    peer.account->names -= hosted->second;
    namesOfHost_.erase(hosted);
}

void ManagerDaemon::dropExitedHosts(const Peer& asking, PeerId onlyHost) {
    std::vector<pollfd> hosts;
    std::vector<PeerId> ids;
    for (const auto& entry : namesOfHost_) {
        if (entry.first == asking.id || (onlyHost != 0 && entry.first != onlyHost)) continue;
        const Peer* host = loop_.findPeer(entry.first);
        if (host == nullptr) continue;
        hosts.push_back({host->connection.fd(), POLLRDHUP, 0});
        ids.push_back(entry.first);
    }
    if (hosts.empty() || ::poll(hosts.data(), hosts.size(), 0) <= 0) return;
    for (size_t i = 0; i < hosts.size(); ++i) {
        if ((hosts[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            loop_.dropPeer(ids[i], nullptr);
        }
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
    // A name that can never be registered is not there, whoever asks.
    if (!isWithinNameRules(name.view())) return reply(peer, STATUS_NOT_FOUND);

    auto found = registry_.find(name);
    if (found != registry_.end()) {
        dropExitedHosts(peer, found->second.host);
        found = registry_.find(name);
    }
    if (found == registry_.end()) return reply(peer, STATUS_NOT_FOUND);
    Peer& host = *loop_.findPeer(found->second.host);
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
    // Both ends wait in queues here on the client's behalf until taken, so
    // both are charged to its user: a client that floods lookups is held
    // back, while a service slow to take its connections loses nothing.
    const uint32_t client[2] = {static_cast<uint32_t>(peer.who.uid),
                                static_cast<uint32_t>(peer.who.pid)};
    loop_.send(host, FrameType::Connect, {{client, sizeof client}}, std::move(serviceEnd),
               peer.who.uid);
    reply(peer, STATUS_OK, &result, std::move(clientEnd));
}

void ManagerDaemon::handleEnumerate(Peer& peer) {
    dropExitedHosts(peer, 0);
    // Each name with its object, so that a client going down the listing
    // reaches the objects of a process it already has a connection to
    // without asking again.
    Parcel listing;
    listing.writeInt32(static_cast<int32_t>(registry_.size()));
    for (const auto& entry : registry_) {
        listing.writeString16(entry.first);
        listing.writeInt64(static_cast<int64_t>(entry.second.host));
        listing.writeInt32(entry.second.objectId);
    }
    reply(peer, STATUS_OK, &listing);
}

void ManagerDaemon::handleRegister(Peer& peer, const Parcel& request) {
    const int32_t objectId = request.readInt32();
    const String16 name = request.readString16();
    if (!readCompletely(request)) return reply(peer, STATUS_BAD_MESSAGE);
    if (!loop_.isTrusted(peer.who.uid)) return reply(peer, STATUS_NOT_PERMITTED);
    if (!isAcceptableName(name)) return reply(peer, STATUS_BAD_VALUE);
    if (registry_.count(name) != 0) return reply(peer, STATUS_NAME_TAKEN);
    size_t& names = namesOfHost_[peer.id];
    const size_t listingGrowth = listedEntryBytes(name);
    if (names >= limits_.maxRegistrationsPerPeer ||
        peer.account->names >= limits_.maxNamesPerUser ||
        listingBytes_ + listingGrowth > kMaxFramePayload) {
        if (names == 0) namesOfHost_.erase(peer.id);
        return reply(peer, STATUS_LIMIT_REACHED);
    }
    registry_.emplace(name, Registration{peer.id, objectId});
    listingBytes_ += listingGrowth;
    ++names;
    ++peer.account->names;
    reply(peer, STATUS_OK);
}

void ManagerDaemon::reply(Peer& peer, Status status, const Parcel* body, UniqueFd descriptor) {
    loop_.reply(peer, status, body ? body->data() : nullptr, body ? body->dataSize() : 0,
                std::move(descriptor));
}

}  // namespace parcall
