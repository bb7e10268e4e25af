// SPDX-License-Identifier: Apache-2.0
#include "ManagerDaemon.h"

#include <fnmatch.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/wire/Wire.h"

namespace parcall {
namespace {

constexpr size_t kListingPrefixBytes = kReplyPrefixSize + 4;
// Names of the manager's users kept for them while no one holds them. Each
// costs at most a name's bytes and a few words; past this many the oldest
// goes.
constexpr size_t kMostReservations = 1024;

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

// The allowed users other than root and the manager's own, each with
// nothing listed yet.
std::unordered_map<uid_t, size_t> allowedOtherUsers(const AccessPolicy& policy) {
    std::unordered_map<uid_t, size_t> users;
    for (uid_t uid : policy.allowedUids) {
        if (uid != 0 && uid != ::geteuid()) users.emplace(uid, 0);
    }
    return users;
}

bool matchesAnyPattern(const std::vector<std::string>& patterns, const String16& name) {
    const std::string text = name.toUtf8();
    for (const std::string& pattern : patterns) {
        if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
    }
    return false;
}

}  // namespace

ManagerDaemon::ManagerDaemon(UniqueFd listener, AccessPolicy policy, ManagerLimits limits)
    : listener_(std::move(listener)),
      limits_(limits),
      loop_("svcmgrd", limits.serving, trustedUsers(policy), *this),
      listingBytes_(kListingPrefixBytes),
      listedByAllowedUser_(allowedOtherUsers(policy)),
      allowedUserListingShare_((kMaxFramePayload - kListingPrefixBytes) / 2 /
                               std::max<size_t>(listedByAllowedUser_.size(), 1)),
      namePatterns_(policy.namePatterns),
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
    auto allowedUser = listedByAllowedUser_.find(peer.who().uid);
    // Each registration gives its name's charge back as it goes.
    for (auto entry = registry_.begin(); entry != registry_.end();) {
        if (entry->second.host == peer.id()) {
            const size_t bytes = listedEntryBytes(entry->first);
            listingBytes_ -= bytes;
            if (allowedUser != listedByAllowedUser_.end()) {
                allowedUser->second -= bytes;
            } else {
                reserve(entry->first, peer.who().uid);
            }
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
    // A name that can never be registered is not there, whoever asks.
    if (!isWithinNameRules(name.view())) return reply(peer, STATUS_NOT_FOUND);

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
    const uid_t uid = peer.who().uid;
    if (!loop_.isTrusted(uid)) return reply(peer, STATUS_NOT_PERMITTED);
    if (!isAcceptableName(name)) return reply(peer, STATUS_BAD_VALUE);
    // A process that held the name and has just exited gives it up first.
    if (liveRegistration(peer, name) != nullptr) return reply(peer, STATUS_NAME_TAKEN);
    Status status = checkNameRights(uid, name);
    if (status == STATUS_OK) status = checkRoom(peer, name);
    if (status != STATUS_OK) return reply(peer, status);

    registry_.emplace(name,
                      Registration{peer.id(), objectId, loop_.charge(peer, Resource::Records, 1)});
    const size_t listingGrowth = listedEntryBytes(name);
    listingBytes_ += listingGrowth;
    auto allowedUser = listedByAllowedUser_.find(uid);
    if (allowedUser != listedByAllowedUser_.end()) allowedUser->second += listingGrowth;
    unreserve(name);
    ++namesOfHost_[peer.id()];
    reply(peer, STATUS_OK);
}

Status ManagerDaemon::checkNameRights(uid_t uid, const String16& name) const {
    auto reserved = reservations_.find(name);
    if (reserved != reservations_.end() && reserved->second.uid != uid) {
        return STATUS_NOT_PERMITTED;
    }
    auto patterns = namePatterns_.find(uid);
    if (patterns != namePatterns_.end() && !matchesAnyPattern(patterns->second, name)) {
        return STATUS_NOT_PERMITTED;
    }
    return STATUS_OK;
}

Status ManagerDaemon::checkRoom(const Peer& peer, const String16& name) const {
    const size_t listingGrowth = listedEntryBytes(name);
    auto hosted = namesOfHost_.find(peer.id());
    const size_t namesOfPeer = hosted == namesOfHost_.end() ? 0 : hosted->second;
    auto allowedUser = listedByAllowedUser_.find(peer.who().uid);
    const bool overShare = allowedUser != listedByAllowedUser_.end() &&
                           allowedUser->second + listingGrowth > allowedUserListingShare_;
    if (namesOfPeer >= limits_.maxRegistrationsPerPeer ||
        loop_.accountOf(peer).used(Resource::Records) >= limits_.maxNamesPerUser || overShare ||
        listingBytes_ + listingGrowth > kMaxFramePayload) {
        return STATUS_LIMIT_REACHED;
    }
    return STATUS_OK;
}

void ManagerDaemon::reserve(const String16& name, uid_t uid) {
    unreserve(name);
    if (reservations_.size() >= kMostReservations) {
        reservations_.erase(reservationsByAge_.begin()->second);
        reservationsByAge_.erase(reservationsByAge_.begin());
    }
    const uint64_t freed = nextReservation_++;
    reservationsByAge_.emplace(freed, reservations_.emplace(name, Reservation{uid, freed}).first);
}

void ManagerDaemon::unreserve(const String16& name) {
    auto reserved = reservations_.find(name);
    if (reserved == reservations_.end()) return;
    reservationsByAge_.erase(reserved->second.freed);
    reservations_.erase(reserved);
}

void ManagerDaemon::reply(Peer& peer, Status status, const Parcel* body, UniqueFd descriptor) {
    loop_.reply(peer, status, body ? body->data() : nullptr, body ? body->dataSize() : 0,
                std::move(descriptor));
}

}  // namespace parcall
