// ManagerDaemon: the service manager's event loop and the registry it owns.
//
// One thread serves every peer. A peer is any process connected to the
// manager: clients that look services up and list them, and service
// processes that register objects. A client's first lookup into a service
// process makes a socket pair and hands one end to the client and the other
// to the service's process, so transactions never pass through here; its
// later lookups into that process name the connection it keeps and get only
// the object's number. When a service's process goes away its connection
// closes, and its names leave the registry in the same turn of the loop.
//
// The manager trusts no peer: every length is checked before use, every
// resource a peer can grow is bounded, and a peer that breaks the protocol
// is dropped with one log line while everyone else is served on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "platform/Connection.h"
#include "platform/Parcel.h"
#include "platform/Poller.h"
#include "platform/String16.h"

namespace parcall {

struct ManagerLimits {
    size_t maxPeers = 512;
    // One service process may hold many names (a test rig, a process that
    // hosts a family of objects); this bounds what one peer can claim.
    size_t maxRegistrationsPerPeer = 64;
    // A peer whose replies and handed-over connections pile up unread this
    // far is not reading; it is dropped rather than allowed to grow.
    size_t maxQueuedBytesPerPeer = 4 * 1024 * 1024;
    size_t maxQueuedDescriptorsPerPeer = 64;
};

struct RegistrationPolicy {
    // Who may register besides root: the manager's own user, and these.
    std::set<uid_t> allowedUids;
};

class ManagerDaemon {
  public:
    ManagerDaemon(UniqueFd listener, RegistrationPolicy policy, ManagerLimits limits = {});

    // Serves until `stopFd` becomes readable. Returns false when the loop
    // cannot run at all.
    bool run(int stopFd);

    // One turn of the loop, for a caller that drives it from its own thread
    // (tests, fuzzing): waits up to `timeoutMs` (-1: until something comes)
    // and serves what is ready. Returns how many events there were.
    size_t serveReady(int timeoutMs);

  private:
    struct Peer {
        Peer(uint64_t peerId, UniqueFd socket) : id(peerId), connection(std::move(socket), false) {}
        uint64_t id;
        Connection connection;
        pid_t pid = 0;
        uid_t uid = static_cast<uid_t>(-1);
        size_t registrations = 0;
        // What the poller waits for on this peer's socket.
        uint32_t interest = EPOLLIN;
    };
    struct Registration {
        uint64_t peerId;
        int32_t objectId;
    };

    void acceptPeers();
    void servePeer(Peer& peer, uint32_t events);
    void handleFrame(Peer& peer, const Frame& frame);
    // A service process that has exited may still have its hang-up waiting
    // in the event queue behind this request; its names must not outlive it,
    // so hang-ups are collected before answering (of one host, or with 0 of
    // every host).
    void dropExitedHosts(const Peer& asking, uint64_t onlyHost);
    void handleLookUp(Peer& peer, const Parcel& request);
    void handleEnumerate(Peer& peer);
    void handleRegister(Peer& peer, const Parcel& request);
    void reply(Peer& peer, Status status, const Parcel* body = nullptr, UniqueFd descriptor = {});
    void dropPeer(uint64_t peerId, const char* why);
    void updateInterest(Peer& peer);
    bool mayRegister(const Peer& peer) const;

    UniqueFd listener_;
    RegistrationPolicy policy_;
    ManagerLimits limits_;
    Poller poller_;
    bool listening_;
    bool stopping_ = false;
    bool listenerPaused_ = false;
    uint64_t nextPeerId_ = 2;  // 0 and 1 are the listener and the stop descriptor
    std::unordered_map<uint64_t, std::unique_ptr<Peer>> peers_;
    // Sorted by UTF-16 code units, the order of the listing.
    std::map<String16, Registration> registry_;
    // What the listing reply would weigh; a registration that would push it
    // past the frame limit is refused, so the listing always fits.
    size_t listingBytes_;
    // Peers dropped during this turn of the loop, freed at its end.
    std::vector<std::unique_ptr<Peer>> dropped_;
};

}  // namespace parcall
