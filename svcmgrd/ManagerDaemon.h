// SPDX-License-Identifier: Apache-2.0
// ManagerDaemon: the service manager's registry and the requests it serves.
//
// A peer is any process connected to the manager: clients that look services
// up and list them, and service processes that register objects. A client's
// first lookup into a service process makes a socket pair and hands one end
// to the client and the other to the service's process, telling it who the
// client is, so transactions never pass through here; its later lookups into
// that process name the connection it keeps and get only the object's
// number. When a service's process goes away its connection closes, and its
// names leave the registry in the same turn of the loop.
//
// The serving itself (reading, back-pressure, per-user quotas, dropping a
// peer that breaks the protocol) is the platform's ServingLoop; this class
// only says what each request means.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Parcel.h"
#include "platform/String16.h"
#include "platform/serving/ServingLoop.h"

namespace parcall {

struct ManagerLimits {
    ServingLimits serving;
    // One service process may hold many names (a test rig, a process that
    // hosts a family of objects); this bounds what one peer can claim.
    size_t maxRegistrationsPerPeer = 64;
    size_t maxNamesPerUser = 1024;
};

struct AccessPolicy {
    // Who may register, and connect at all unless the manager is public:
    // root, the manager's own user, and these.
    std::set<uid_t> allowedUids;
    // The names some of those may register, as shell-style patterns matched
    // against the name in UTF-8 (fnmatch(3) without flags); a user not here
    // may register any name.
    std::map<uid_t, std::vector<std::string>> namePatterns;
    // Any user may connect, look up, list and call.
    bool isPublic = false;
};

class ManagerDaemon final : private ServingLoop::Handler {
  public:
    ManagerDaemon(UniqueFd listener, AccessPolicy policy, ManagerLimits limits = {});

    // Serves until `stopFd` becomes readable. Returns false when the loop
    // cannot run at all.
    bool run(int stopFd);

    // One turn of the loop, for a caller that drives it from its own thread
    // (tests, fuzzing): waits up to `timeoutMs` (-1: until something comes)
    // and serves what is ready. Returns how many events there were.
    size_t serveReady(int timeoutMs) { return loop_.serveReady(timeoutMs); }
    // Serves `socket` as a peer of `who`, as though it had connected: for
    // tests and fuzzing, which cannot connect as another user.
    bool adoptPeer(UniqueFd socket, Credentials who) {
        return loop_.addPeer(Connection(std::move(socket), false, kMaxManagerRequestPayload),
                             who) != nullptr;
    }

  private:
    using Peer = ServingLoop::Peer;
    struct Registration {
        PeerId host;
        int32_t objectId;
        Charge name;  // to the user of the process that registered it
    };
    // A name that root or the manager's own user registered and no one
    // holds now (its service is restarting): it stays that user's. When too
    // many are kept, the one freed first goes.
    struct Reservation {
        uid_t uid;
        uint64_t freed;
    };
    using Reservations = std::map<String16, Reservation>;

    void handleFrame(ServingLoop& loop, Peer& peer, const Frame& frame) override;
    void peerLeaving(ServingLoop& loop, Peer& peer, const char* why) override;

    // A service process that has exited may still have its hang-up waiting
    // in the event queue behind this request; its names must not outlive it,
    // so hang-ups are collected before answering (of one host, or with 0 of
    // every host).
    void dropExitedHosts(const Peer& asking, PeerId onlyHost);
    // The registration of `name`, once any hang-up of its process is
    // collected; null when there is none.
    const Registration* liveRegistration(const Peer& asking, const String16& name);
    void handleLookUp(Peer& peer, const Parcel& request);
    void handleEnumerate(Peer& peer);
    void handleRegister(Peer& peer, const Parcel& request);
    // Why `uid` may not register `name` (its pattern, or another user's
    // reservation), or STATUS_OK.
    Status checkNameRights(uid_t uid, const String16& name) const;
    // Why the registry has no room for `name` of `peer` now, or STATUS_OK.
    Status checkRoom(const Peer& peer, const String16& name) const;
    void reserve(const String16& name, uid_t uid);
    void unreserve(const String16& name);
    void reply(Peer& peer, Status status, const Parcel* body = nullptr, UniqueFd descriptor = {});

    UniqueFd listener_;
    ManagerLimits limits_;
    // Before the registry, whose registrations hold charges to its users.
    ServingLoop loop_;
    // Sorted by UTF-16 code units, the order of the listing.
    std::map<String16, Registration> registry_;
    // How many names each service process holds.
    std::unordered_map<PeerId, size_t> namesOfHost_;
    // What the listing reply would weigh; a registration that would push it
    // past the frame limit is refused, so the listing always fits.
    size_t listingBytes_;
    // Users allowed to register besides root and the manager's own user:
    // together they may fill at most half of the listing, each an equal
    // share, so the manager's users always have room. What each has listed.
    std::unordered_map<uid_t, size_t> listedByAllowedUser_;
    size_t allowedUserListingShare_;
    std::map<uid_t, std::vector<std::string>> namePatterns_;
    Reservations reservations_;
    std::map<uint64_t, Reservations::iterator> reservationsByAge_;
    uint64_t nextReservation_ = 0;
    bool listening_;
};

}  // namespace parcall
