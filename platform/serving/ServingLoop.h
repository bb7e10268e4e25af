// SPDX-License-Identifier: Apache-2.0
// ServingLoop: the one event loop that serves framed connections, in the
// service manager and in every service process alike.
//
// It owns the poller, the peers (keyed by a number never reused), and every
// rule of serving them: a peer's requests are read only while its replies
// are written; a frame must arrive whole within a time limit; and a peer
// that breaks the protocol is dropped with one log line naming it, while
// everyone else is served on.
//
// Everything a peer makes this process hold is charged to a user (see
// UserAccount.h): its connection and the request it is sending to its own
// user, a frame queued for it to its own user with the sender as actor.
// What a user asked for itself it may hold up to its quota, and is then
// held back (not read from) until it is under again: for its unread replies
// until it reads them, for its requests in progress until they are served.
// What others queue for a user is bounded per sender instead: a sender over
// its share gets a refusal, and no one is held for it.
//
// Users, not connections, take turns: each turn serves a bounded number of
// frames per peer and per user, the users one after the other, so that a
// user's share of the process does not grow with its connections. Peers
// that others depend on (a service's link to its manager) are served first.
//
// What the frames mean is the handler's business: the manager's registry,
// or a service process's objects.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Status.h"
#include "platform/serving/Poller.h"
#include "platform/serving/RefusalLog.h"
#include "platform/serving/UserAccount.h"
#include "platform/wire/Connection.h"
#include "platform/wire/Credentials.h"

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
    // Handed-over sockets waiting in queues here for one user.
    size_t maxDescriptorsPerUser = 64;
    // Of the two quotas above, what others queue for a user on their
    // behalf takes at most three quarters (the untrusted senders together)
    // and a quarter (one sender): see hasRoomFor.
    // A frame begun must be whole within this; a peer idle between frames
    // may stay as long as it likes.
    std::chrono::milliseconds frameTimeout{10000};
    // Refusals of one user are logged once in this long, and counted.
    std::chrono::milliseconds refusalLogWindow{60000};
};

class ServingLoop {
    struct User;

  public:
    // A connection being served, as a handler sees it.
    class Peer {
      public:
        Peer(PeerId id, Connection link, Credentials who, bool trusted, bool first, User* user);

        PeerId id() const { return id_; }
        const Credentials& who() const { return who_; }
        // The oldest descriptor that came with its frames; see
        // Connection::takeDescriptor.
        UniqueFd takeDescriptor(bool* lost) { return connection_.takeDescriptor(lost); }

      private:
        friend class ServingLoop;
        enum class State { Idle, Ready, Held };
        // Why a held peer is not read: its user holds as many replies, or
        // as many requests in progress, as it may.
        enum class HoldReason { Replies, Requests };
        PeerId id_;
        Connection connection_;
        Credentials who_;
        bool trusted_;
        // Served before everyone else and never held (a service's link to
        // its manager, through which clients of every user come).
        bool first_;
        User* user_;
        Charge connectionCharge_;
        Charge inputCharge_;
        // One for each frame of the connection's output queue, oldest first.
        std::deque<Charge> queuedCharges_;
        State state_ = State::Idle;
        HoldReason heldFor_ = HoldReason::Replies;
        // Its place in its user's ready or held list.
        std::list<Peer*>::iterator place_;
        // Its socket was readable when it last became ready.
        bool socketReadable_ = false;
        // What the poller waits for on its socket.
        uint32_t interest_ = EPOLLIN;
        // Its socket took less than all there was to send.
        bool outputStalled_ = false;
        // When the frame in progress began; zero while between frames.
        std::chrono::steady_clock::time_point frameStarted_{};
    };

    class Handler {
      public:
        virtual ~Handler() = default;
        // One whole frame from `peer`; replies go through the loop.
        virtual void handleFrame(ServingLoop& loop, Peer& peer, const Frame& frame) = 0;
        // `peer` is leaving: it hung up (`why` is null) or was dropped for
        // `why`. It is still whole, and its charges still held.
        virtual void peerLeaving(ServingLoop& loop, Peer& peer, const char* why) = 0;
    };

    // `logName` begins every log line. `trusted` users may connect to a
    // listener whether or not it admits everyone, and are never refused for
    // room that others took.
    ServingLoop(const char* logName, ServingLimits limits, std::set<uid_t> trusted,
                Handler& handler);

    bool valid() const { return poller_.valid(); }
    // Readable when serveReady(0) has work; for a loop run by someone else.
    int readyDescriptor();
    bool isTrusted(uid_t uid) const { return trusted_.count(uid) != 0; }

    // Accepts connections on `listener`: from trusted users, or from anyone
    // when `admitEveryone`. Each peer's frames may be at most `maxPayload`.
    bool listenOn(int listener, bool admitEveryone, size_t maxPayload);
    // run() returns once `stopFd` is readable.
    bool watchStop(int stopFd);

    // Adds a connection as a peer, charged to `who`; null, with the socket
    // closed and one log line, when the user or the loop has no room. A
    // peer that others depend on (a service's link to its manager) is
    // served `first`, and never held whatever its user holds.
    Peer* addPeer(Connection link, Credentials who, bool first = false);
    // Answers the frames a peer's connection already holds: one that was in
    // use before it joined the loop.
    void serveBuffered(Peer& peer) { serveInput(peer, false, kUnboundedFrames); }
    Peer* findPeer(PeerId id);

    // What `peer`'s user holds here, and a charge to it for `amount` of
    // `resource` (a registration, say), owned by what it pays for.
    const UserAccount& accountOf(const Peer& peer) const { return peer.user_->account; }
    Charge charge(const Peer& peer, Resource resource, size_t amount);

    // Whether a frame of `bytes` with `descriptors` may be pushed to `to`
    // on `sender`'s behalf: within the sender's share of `to`'s user's
    // quota. Replies need no room: a user over quota with them is held.
    bool hasRoomFor(const Peer& to, uid_t sender, size_t bytes, size_t descriptors) const;
    // Queues a frame for `peer` on `sender`'s behalf, charged to the peer's
    // user, and sends what the socket takes now.
    void send(Peer& peer, FrameType type, std::initializer_list<ByteSpan> parts,
              UniqueFd descriptor, uid_t sender);
    // A Reply, on the peer's own behalf.
    void reply(Peer& peer, Status status, const uint8_t* bytes = nullptr, size_t length = 0,
               UniqueFd descriptor = UniqueFd());

    // Closes the peer at the end of this turn; `why` (the protocol rule it
    // broke) makes one log line, null means it simply went away.
    void dropPeer(PeerId id, const char* why);
    // Drops those of `ids` that have hung up, or shut down their writing
    // side, though the loop has not read that yet: a process that exited
    // must not seem to live on. One system call.
    void dropHungUp(const std::vector<PeerId>& ids);
    // Ends run() after this turn.
    void stop() { stopping_ = true; }
    // True once stop() was called or the stop descriptor became readable.
    bool stopping() const { return stopping_; }

    // One turn: waits up to `timeoutMs` (-1: until something comes, or the
    // next frame deadline; not at all while peers have frames waiting) and
    // serves what is ready. Returns how much it did: events and frames; 0
    // when it was idle.
    size_t serveReady(int timeoutMs);
    // Serves until stop() or the stop descriptor.
    void run();

    // Frames one peer is served in a turn, and one user's peers together:
    // a user with one connection gets the turn a user with many gets.
    static constexpr size_t kMostFramesPerPeerTurn = 16;
    static constexpr size_t kMostFramesPerUserTurn = 16;

  private:
    static constexpr size_t kUnboundedFrames = static_cast<size_t>(-1);

    // A user with peers here: its books, and its peers waiting for a turn
    // or held back.
    struct User {
        User(uid_t uid, std::vector<uid_t>* becameEmpty) : account(uid, becameEmpty) {}
        UserAccount account;
        std::list<Peer*> ready;
        std::list<Peer*> held;
        bool waitingForTurn = false;
        bool holding = false;
    };

    User& userOf(uid_t uid);
    void acceptPeers();
    void serveEvent(Peer& peer, uint32_t events);
    // Each returns how many frames it served.
    size_t serveFirstPeers();
    size_t serveUsersInTurn();
    // A ready peer's turn: off its list, then up to `mostFrames` served.
    size_t serveTurn(Peer& peer, size_t mostFrames);
    size_t serveInput(Peer& peer, bool socketReadable, size_t mostFrames);
    bool flush(Peer& peer);
    bool overQuota(const Peer& peer, Peer::HoldReason reason) const;
    void markReady(Peer& peer, bool socketReadable);
    void leaveList(Peer& peer);
    void hold(Peer& peer, Peer::HoldReason reason);
    void resumeHeld();
    void settleSentFrames(Peer& peer);
    void updateInterest(Peer& peer);
    void updateFrameDeadline(Peer& peer, bool tookFrames);
    int waitBudget(int timeoutMs) const;
    void dropLateFrames();
    void forgetEmptyUsers();
    void signalWaitingWork();
    void logPeer(const char* what, PeerId id, const Credentials& who, const char* why) const;

    const char* logName_;
    ServingLimits limits_;
    std::set<uid_t> trusted_;
    std::string lateFrame_;  // why a peer too slow to finish a frame is dropped
    Handler& handler_;
    RefusalLog refusals_;
    Poller poller_;
    int listener_ = -1;
    bool admitEveryone_ = false;
    size_t listenerPayload_ = kMaxFramePayload;
    bool listenerPaused_ = false;
    bool stopping_ = false;
    // 0, 1 and 2 are the listener, the stop descriptor and the work signal.
    PeerId nextPeerId_ = 3;
    size_t untrustedPeers_ = 0;
    // Readable while peers have frames waiting for a turn, for a caller's
    // own event loop, which sees only the poller's descriptor; made when
    // first asked for.
    UniqueFd workSignal_;
    bool workSignalled_ = false;
    // Declared before the peers, whose charges they hold, so that they
    // outlive them.
    std::vector<uid_t> becameEmpty_;
    std::unordered_map<uid_t, std::unique_ptr<User>> users_;
    std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_;
    // Peers served first, waiting for their turn.
    std::list<Peer*> firstReady_;
    // Users with peers ready, in the order they take their turns.
    std::deque<uid_t> usersReady_;
    // Users with peers held back, checked at the end of every turn.
    std::vector<uid_t> usersHolding_;
    // Frames in progress, by the time they must be whole.
    std::set<std::pair<std::chrono::steady_clock::time_point, PeerId>> frameDeadlines_;
    // The peer whose frames are being served: small replies to it wait
    // while more of its requests are here, and go out in one send.
    const Peer* batching_ = nullptr;
    // Peers dropped during this turn, freed at its end: a caller up the
    // stack may still hold one.
    std::vector<std::unique_ptr<Peer>> dropped_;
};

}  // namespace parcall
