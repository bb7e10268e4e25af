// SPDX-License-Identifier: Apache-2.0
#include "ManagerDaemon.h"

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

// Control characters in a name could forge lines of a listing or reach a
// terminal as escape sequences.
bool isAcceptableName(const String16& name) {
    if (name.isEmpty() || name.size() > kMaxServiceNameUnits) return false;
    const std::u16string_view units = name.view();
    return std::none_of(units.begin(), units.end(),
                        [](char16_t unit) { return unit < 0x20 || unit == 0x7F; });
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
      loop_("svcmgrd", limits.serving, trustedUsers(policy), *this),
      listingBytes_(kListingPrefixBytes),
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
    auto hosted = namesOfHost_.find(peer.id());
    if (hosted == namesOfHost_.end()) return;
    // Each registration gives its name's charge back as it goes.
    for (auto entry = registry_.begin(); entry != registry_.end();) {
        if (entry->second.host == peer.id()) {
            listingBytes_ -= listedEntryBytes(entry->first);
            entry = registry_.erase(entry);
        } else {
            ++entry;
        }
    }
    namesOfHost_.erase(hosted);
}

void ManagerDaemon::dropExitedHosts(const Peer& asking, PeerId onlyHost) {
    std::vector<PeerId> hosts;
    if (onlyHost != 0) {
        if (onlyHost != asking.id()) hosts.push_back(onlyHost);
    } else {
        hosts.reserve(namesOfHost_.size());
        for (const auto& entry : namesOfHost_) {
            if (entry.first != asking.id()) hosts.push_back(entry.first);
        }
    }
    if (!hosts.empty()) loop_.dropHungUp(hosts);
}

const ManagerDaemon::Registration* ManagerDaemon::liveRegistration(const Peer& asking,
                                                                   const String16& name) {
    auto found = registry_.find(name);
    if (found == registry_.end()) return nullptr;
    dropExitedHosts(asking, found->second.host);
    found = registry_.find(name);
    return found == registry_.end() ? nullptr : &found->second;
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

    const Registration* found = liveRegistration(peer, name);
    if (found == nullptr) return reply(peer, STATUS_NOT_FOUND);
    Peer& host = *loop_.findPeer(found->host);
    Parcel result;
    result.writeInt64(static_cast<int64_t>(host.id()));
    result.writeInt32(found->objectId);
    const auto heldEnd = held.begin() + heldCount;
    if (std::find(held.begin(), heldEnd, static_cast<int64_t>(host.id())) != heldEnd) {
        return reply(peer, STATUS_OK, &result);
    }

    // The service's end waits in the queue to its process, charged to the
    // service's user with the client as the sender: a service that does not
    // take its connections costs each client user a bounded share of that
    // queue, and then a refusal, never a client its access to the rest.
    const uint32_t client[2] = {static_cast<uint32_t>(peer.who().uid),
                                static_cast<uint32_t>(peer.who().pid)};
    if (!loop_.hasRoomFor(host, peer.who().uid, kFrameHeaderSize + sizeof client, 1)) {
        return reply(peer, STATUS_LIMIT_REACHED);
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        return reply(peer, STATUS_LIMIT_REACHED);
    }
    UniqueFd clientEnd(ends[0]);
    UniqueFd serviceEnd(ends[1]);
    loop_.send(host, FrameType::Connect, {{client, sizeof client}}, std::move(serviceEnd),
               peer.who().uid);
    // The client's end goes with the reply, charged to the client's user.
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
    if (!loop_.isTrusted(peer.who().uid)) return reply(peer, STATUS_NOT_PERMITTED);
    if (!isAcceptableName(name)) return reply(peer, STATUS_BAD_VALUE);
    // A process that held the name and has just exited gives it up first.
    if (liveRegistration(peer, name) != nullptr) return reply(peer, STATUS_NAME_TAKEN);
    size_t& names = namesOfHost_[peer.id()];
    const size_t listingGrowth = listedEntryBytes(name);
    if (names >= limits_.maxRegistrationsPerPeer ||
        loop_.accountOf(peer).used(Resource::Names) >= limits_.maxNamesPerUser ||
        listingBytes_ + listingGrowth > kMaxFramePayload) {
        if (names == 0) namesOfHost_.erase(peer.id());
        return reply(peer, STATUS_LIMIT_REACHED);
    }
    registry_.emplace(name,
                      Registration{peer.id(), objectId, loop_.charge(peer, Resource::Names, 1)});
    listingBytes_ += listingGrowth;
    ++names;
    reply(peer, STATUS_OK);
}

void ManagerDaemon::reply(Peer& peer, Status status, const Parcel* body, UniqueFd descriptor) {
    loop_.reply(peer, status, body ? body->data() : nullptr, body ? body->dataSize() : 0,
                std::move(descriptor));
}

}  // namespace parcall
