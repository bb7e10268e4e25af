// SPDX-License-Identifier: Apache-2.0
// ServingLoop: the one event loop that serves framed connections, in the
// service manager and in every service process alike.
//
// It owns the poller, the peers (keyed by a number never reused), and every
// rule of serving them: a peer's requests are read only while its replies
// are written; everything a peer makes this process hold (the peer itself,
// its requests in progress, output queued for it or on its behalf,
// descriptors waiting to be taken) is charged to that peer's user and
// checked against the user's quota before more is taken on, so that a user
// over quota is held back (not read from) until it is under again, never
// someone else dropped; a frame must arrive whole within a time limit; and
// a peer that breaks the protocol is dropped with one log line naming it,
// while everyone else is served on.
//
// Requests and replies have quotas of their own, so that neither can keep
// the other from draining: a user over its reply quota is not served until
// its replies are read, and one over its request quota starts no new frame,
// while a frame already begun is read to its end, its whole size charged
// from its header on.
//
// What the frames mean is the handler's business: the manager's registry,
// or a service process's objects.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Connection.h"
#include "platform/Credentials.h"
#include "platform/Poller.h"
#include "platform/Status.h"

namespace parcall {

using PeerId = uint64_t;

struct ServingLimits {
    // All peers together; each costs a descriptor.
    size_t maxPeers = 4096;
    // The peers of users other than the trusted ones, together: those can
    // never take the room the trusted need.
    size_t maxUntrustedPeers = 1024;
    size_t maxPeersPerUser = 256;
    // Bytes of requests in progress, and separately of output queued,
    // charged to one user.
    size_t maxBytesPerUser = 4 * 1024 * 1024;
    // Handed-over sockets waiting in queues here on one user's behalf.
    size_t maxDescriptorsPerUser = 64;
    // A frame begun must be whole within this; a peer idle between frames
    // may stay as long as it likes.
    std::chrono::milliseconds frameTimeout{10000};
};

// What one user holds in this process.
struct UserAccount {
    size_t peers = 0;
    size_t inputBytes = 0;
    size_t outputBytes = 0;
    size_t descriptors = 0;
    // Charged and released by the handler (the manager's registrations).
    size_t names = 0;
    // Peers not read from while the user is over quota.
    std::vector<PeerId> held;
};

class ServingLoop {
  public:
    struct Peer {
        Peer(PeerId peerId, Connection link, Credentials credentials, bool isTrusted)
            : id(peerId), connection(std::move(link)), who(credentials), trusted(isTrusted) {}
        PeerId id;
        Connection connection;
        Credentials who;
        bool trusted;
        bool neverHeld = false;
        // The user's account, which lives at least as long as its peers.
        UserAccount* account = nullptr;
        // Whom each queued frame is charged to, oldest first, in step with
        // the connection's output queue.
        struct Charge {
            uid_t uid;
            size_t bytes;
            bool descriptor;
        };
        std::deque<Charge> charges;
        size_t chargedInput = 0;
        bool held = false;
        // What the poller waits for on this peer's socket.
        uint32_t interest = EPOLLIN;
        // When the frame in progress began; zero while between frames.
        std::chrono::steady_clock::time_point frameStarted{};
    };

    class Handler {
      public:
        virtual ~Handler() = default;
        // One whole frame from `peer`; replies go through the loop.
        virtual void handleFrame(ServingLoop& loop, Peer& peer, const Frame& frame) = 0;
        // `peer` is leaving: it hung up (`why` is null) or was dropped for
        // `why`. It is still whole, and its account still charged.
        virtual void peerLeaving(ServingLoop& loop, Peer& peer, const char* why) = 0;
    };

    // `logName` begins every log line. `trusted` users may connect to a
    // listener whether or not it admits everyone, and are never refused for
    // room that others took.
    ServingLoop(const char* logName, ServingLimits limits, std::set<uid_t> trusted,
                Handler& handler);

    bool valid() const { return poller_.valid(); }
    bool isTrusted(uid_t uid) const { return trusted_.count(uid) != 0; }

    // Accepts connections on `listener`: from trusted users, or from anyone
    // when `admitEveryone`. Each peer's frames may be at most `maxPayload`.
    bool listenOn(int listener, bool admitEveryone, size_t maxPayload);
    // run() returns once `stopFd` is readable.
    bool watchStop(int stopFd);

    // Adds a connection as a peer, charged to `who`; null, with the socket
    // closed and one log line, when the user or the loop has no room. A
    // peer that others depend on (a service's link to its manager) may be
    // `neverHeld`, whatever its user holds.
    Peer* addPeer(Connection link, Credentials who, bool neverHeld = false);
    // Answers the frames a peer's connection already holds: one that was in
    // use before it joined the loop.
    void serveBuffered(Peer& peer) { serveInput(peer, false); }
    Peer* findPeer(PeerId id);

    // Queues a frame for `peer`, charged to `chargedTo`, and sends what the
    // socket takes now.
    void send(Peer& peer, FrameType type, std::initializer_list<ByteSpan> parts,
              UniqueFd descriptor, uid_t chargedTo);
    // A Reply, charged to the peer itself.
    void reply(Peer& peer, Status status, const uint8_t* bytes = nullptr, size_t length = 0,
               UniqueFd descriptor = UniqueFd());

    // Closes the peer at the end of this turn; `why` (the protocol rule it
    // broke) makes one log line, null means it simply went away.
    void dropPeer(PeerId id, const char* why);
    // Ends run() after this turn.
    void stop() { stopping_ = true; }
    // True once stop() was called or the stop descriptor became readable.
    bool stopping() const { return stopping_; }

    // One turn: waits up to `timeoutMs` (-1: until something comes, or the
    // next frame deadline) and serves what is ready. Returns the number of
    // events served.
    size_t serveReady(int timeoutMs);
    // Serves until stop() or the stop descriptor.
    void run();

  private:
    void acceptPeers();
    void servePeer(Peer& peer, uint32_t events);
    void serveInput(Peer& peer, bool socketReadable);
    bool flush(Peer& peer);
    bool outputOverQuota(const UserAccount& user) const;
    bool inputOverQuota(const UserAccount& user) const;
    void hold(Peer& peer);
    void settleSentFrames(Peer& peer);
    void chargeInput(Peer& peer);
    void setInputCharge(Peer& peer, size_t footprint);
    void releaseOutput(uid_t uid, size_t bytes, size_t descriptors);
    void noteRelease(uid_t uid, UserAccount& user);
    void releaseAccountIfIdle(uid_t uid);
    void updateInterest(Peer& peer);
    void updateFrameDeadline(Peer& peer, bool tookFrames);
    int waitBudget(int timeoutMs) const;
    void dropLateFrames();
    void resumeHeld();
    void logPeer(const char* what, PeerId id, const Credentials& who, const char* why) const;

    const char* logName_;
    ServingLimits limits_;
    std::set<uid_t> trusted_;
    std::string lateFrame_;  // why a peer too slow to finish a frame is dropped
    Handler& handler_;
    Poller poller_;
    int listener_ = -1;
    bool admitEveryone_ = false;
    size_t listenerPayload_ = kMaxFramePayload;
    bool listenerPaused_ = false;
    bool stopping_ = false;
    PeerId nextPeerId_ = 2;  // 0 and 1 are the listener and the stop descriptor
    size_t untrustedPeers_ = 0;
    std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_;
    std::unordered_map<uid_t, UserAccount> accounts_;
    // Frames in progress, by the time they must be whole.
    std::set<std::pair<std::chrono::steady_clock::time_point, PeerId>> frameDeadlines_;
    // Users whose peers may be read again, served at the end of the turn.
    std::vector<uid_t> resumable_;
    // Peers dropped during this turn, freed at its end: a caller up the
    // stack may still hold one.
    std::vector<std::unique_ptr<Peer>> dropped_;
};

}  // namespace parcall
