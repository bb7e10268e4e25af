// SPDX-License-Identifier: Apache-2.0
#include "platform/serving/ServingLoop.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>

namespace parcall {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kStopKey = 1;
constexpr uint64_t kWorkKey = 2;
// Reads from one peer in one turn, so that a peer that keeps its socket
// full cannot keep the loop from everyone else.
constexpr int kMostReadsPerTurn = 64;
// Replies up to this size may wait to go out with the next ones; a larger
// one gains nothing from company.
constexpr size_t kLargestBatchedFrame = 4096;

// Tells a peer of another user, first thing, whether it is served, so that
// one refused learns why before the connection closes. A new socket's
// buffer always has room for these few bytes.
void tellAdmission(int socket, const Credentials& who, bool admitted) {
    if (who.uid == ::geteuid()) return;
    const uint32_t frame[3] = {static_cast<uint32_t>(FrameType::Admission), 4,
                               static_cast<uint32_t>(admitted ? STATUS_OK : STATUS_NOT_PERMITTED)};
    sendWithDescriptor(socket, frame, sizeof frame, -1, MSG_DONTWAIT);
}

}  // namespace

ServingLoop::ServingLoop(const char* logName, ServingLimits limits, std::set<uid_t> trusted,
                         Handler& handler)
    : logName_(logName),
      limits_(limits),
      trusted_(std::move(trusted)),
      lateFrame_("did not finish a frame within " + std::to_string(limits.frameTimeout.count()) +
                 " ms"),
      handler_(handler),
      refusals_(logName, limits.refusalLogWindow) {}

bool ServingLoop::listenOn(int listener, bool admitEveryone, size_t maxPayload) {
    listener_ = listener;
    admitEveryone_ = admitEveryone;
    listenerPayload_ = maxPayload;
    return poller_.valid() && poller_.add(listener, EPOLLIN, kListenerKey);
}

bool ServingLoop::watchStop(int stopFd) {
    return poller_.valid() && poller_.add(stopFd, EPOLLIN, kStopKey);
}

void ServingLoop::run() {
    while (!stopping_) serveReady(-1);
}

size_t ServingLoop::serveReady(int timeoutMs) {
    // Peers with frames already read wait for no event.
    const bool framesWaiting = !firstReady_.empty() || !usersReady_.empty();
    const std::vector<epoll_event>& events =
        poller_.wait(framesWaiting ? 0 : waitBudget(timeoutMs));
    size_t done = events.size();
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
        if (key == kWorkKey) continue;  // a wake only; the work is in the lists
        if (Peer* peer = findPeer(key)) serveEvent(*peer, event.events);
    }
    done += serveFirstPeers();
    done += serveUsersInTurn();
    dropLateFrames();
    resumeHeld();
    dropped_.clear();
    forgetEmptyUsers();
    signalWaitingWork();
    return done;
}

int ServingLoop::readyDescriptor() {
    if (!workSignal_.valid()) {
        workSignal_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!workSignal_.valid() || !poller_.add(workSignal_.get(), EPOLLIN, kWorkKey)) return -1;
        workSignalled_ = false;
        signalWaitingWork();
    }
    return poller_.descriptor();
}

void ServingLoop::signalWaitingWork() {
    if (!workSignal_.valid()) return;
    const bool waiting = !firstReady_.empty() || !usersReady_.empty();
    if (waiting == workSignalled_) return;
    uint64_t count = 1;
    const ssize_t moved = waiting ? ::write(workSignal_.get(), &count, sizeof count)
                                  : ::read(workSignal_.get(), &count, sizeof count);
    if (moved == sizeof count) workSignalled_ = waiting;
}

void ServingLoop::acceptPeers() {
    for (;;) {
        UniqueFd socket(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!socket.valid()) {
            if (errno == EINTR) continue;
            // Out of descriptors, the listener would stay readable and spin
            // the loop; it waits instead until a peer leaves.
            if ((errno == EMFILE || errno == ENFILE) && !listenerPaused_) {
                std::fprintf(stderr, "%s: out of descriptors; new peers wait\n", logName_);
                poller_.modify(listener_, 0, kListenerKey);
                listenerPaused_ = true;
            }
            return;
        }
        Credentials who;
        if (!peerCredentials(socket.get(), &who)) continue;
        const bool admitted = admitEveryone_ || isTrusted(who.uid);
        tellAdmission(socket.get(), who, admitted);
        if (!admitted) {
            refusals_.refused(who, "its user may not connect here");
            continue;
        }
        addPeer(Connection(std::move(socket), false, listenerPayload_), who);
    }
}

ServingLoop::User& ServingLoop::userOf(uid_t uid) {
    std::unique_ptr<User>& user = users_[uid];
    if (user == nullptr) user = std::make_unique<User>(uid, &becameEmpty_);
    return *user;
}

ServingLoop::Peer::Peer(PeerId id, Connection link, Credentials who, bool trusted, bool first,
                        User* user)
    : id_(id),
      connection_(std::move(link)),
      who_(who),
      trusted_(trusted),
      first_(first),
      user_(user),
      connectionCharge_(user->account.charge(Resource::Connections, 1)),
      inputCharge_(user->account.charge(Resource::InputBytes, 0)) {}

ServingLoop::Peer* ServingLoop::addPeer(Connection link, Credentials who, bool first) {
    const bool trusted = isTrusted(who.uid);
    const auto known = users_.find(who.uid);
    const size_t userPeers =
        known == users_.end() ? 0 : known->second->account.used(Resource::Connections);
    const char* refusal = nullptr;
    if (peers_.size() >= limits_.maxPeers) {
        refusal = "no room for another connection";
    } else if (!trusted && untrustedPeers_ >= limits_.maxUntrustedPeers) {
        refusal = "no room for another connection of an untrusted user";
    } else if (userPeers >= limits_.maxPeersPerUser) {
        refusal = "its user has as many connections as one user may";
    }
    const int fd = link.fd();
    if (refusal == nullptr && !poller_.add(fd, EPOLLIN, nextPeerId_)) {
        refusal = "cannot watch its socket";
    }
    if (refusal != nullptr) {
        refusals_.refused(who, refusal);
        return nullptr;
    }
    const PeerId id = nextPeerId_++;
    auto peer = std::make_unique<Peer>(id, std::move(link), who, trusted, first, &userOf(who.uid));
    if (!trusted) ++untrustedPeers_;
    Peer* added = peer.get();
    peers_.emplace(id, std::move(peer));
    return added;
}

ServingLoop::Peer* ServingLoop::findPeer(PeerId id) {
    auto found = peers_.find(id);
    return found == peers_.end() ? nullptr : found->second.get();
}

Charge ServingLoop::charge(const Peer& peer, Resource resource, size_t amount) {
    return peer.user_->account.charge(resource, amount);
}

bool ServingLoop::hasRoomFor(const Peer& to, uid_t sender, size_t bytes, size_t descriptors) const {
    // Also for a sender of the receiver's own user: a service of root that
    // stops reading must not hold root's other peers back.
    const UserAccount& account = to.user_->account;
    const auto fits = [&](Resource resource, size_t amount, size_t quota) {
        if (amount == 0) return true;
        // Trusted senders may use what the others together may not, so
        // that the others never take all of it.
        const size_t othersRoom = isTrusted(sender) ? quota : quota - quota / 4;
        return account.usedByActor(sender, resource) + amount <= std::max<size_t>(quota / 4, 1) &&
               account.usedByOthers(resource) + amount <= othersRoom &&
               account.used(resource) + amount <= quota;
    };
    return fits(Resource::OutputBytes, bytes, limits_.maxBytesPerUser) &&
           fits(Resource::Descriptors, descriptors, limits_.maxDescriptorsPerUser);
}

void ServingLoop::send(Peer& peer, FrameType type, std::initializer_list<ByteSpan> parts,
                       UniqueFd descriptor, uid_t sender) {
    size_t bytes = kFrameHeaderSize;
    for (const ByteSpan& part : parts) bytes += part.size;
    Amounts amounts(Resource::OutputBytes, bytes);
    amounts[Resource::Descriptors] = descriptor.valid() ? 1 : 0;
    peer.queuedCharges_.push_back(peer.user_->account.charge(sender, amounts));
    // A small reply waits for the answers to the requests already here, so
    // that they go out in one send; one that hands over a descriptor goes
    // now, so that a peer that stops reading holds no more than before.
    const bool batched = &peer == batching_ && !descriptor.valid() &&
                         bytes <= kLargestBatchedFrame && peer.connection_.hasWholeFrame() &&
                         peer.connection_.queuedFrames() + 1 < kMostFramesPerPeerTurn;
    peer.connection_.queueFrame(type, parts, std::move(descriptor));
    if (!batched && flush(peer)) updateInterest(peer);
}

void ServingLoop::reply(Peer& peer, Status status, const uint8_t* bytes, size_t length,
                        UniqueFd descriptor) {
    send(peer, FrameType::Reply, {{&status, sizeof status}, {bytes, length}}, std::move(descriptor),
         peer.who_.uid);
}

bool ServingLoop::flush(Peer& peer) {
    if (!peer.connection_.hasQueuedOutput()) return true;
    const Progress sent = peer.connection_.sendQueued();
    settleSentFrames(peer);
    if (sent == Progress::Closed) {
        dropPeer(peer.id_, nullptr);
        return false;
    }
    peer.outputStalled_ = sent == Progress::Pending;
    return true;
}

void ServingLoop::settleSentFrames(Peer& peer) {
    while (peer.queuedCharges_.size() > peer.connection_.queuedFrames()) {
        peer.queuedCharges_.pop_front();
    }
}

bool ServingLoop::overQuota(const Peer& peer, Peer::HoldReason reason) const {
    const UserAccount& account = peer.user_->account;
    if (reason == Peer::HoldReason::Requests) {
        return account.usedByOwner(Resource::InputBytes) >= limits_.maxBytesPerUser;
    }
    return account.usedByOwner(Resource::OutputBytes) >= limits_.maxBytesPerUser ||
           account.usedByOwner(Resource::Descriptors) >= limits_.maxDescriptorsPerUser;
}

void ServingLoop::markReady(Peer& peer, bool socketReadable) {
    if (peer.state_ == Peer::State::Held) return;
    peer.socketReadable_ = peer.socketReadable_ || socketReadable;
    if (peer.state_ == Peer::State::Ready) return;
    peer.state_ = Peer::State::Ready;
    User& user = *peer.user_;
    std::list<Peer*>& list = peer.first_ ? firstReady_ : user.ready;
    peer.place_ = list.insert(list.end(), &peer);
    if (!peer.first_ && !user.waitingForTurn) {
        user.waitingForTurn = true;
        usersReady_.push_back(user.account.uid());
    }
}

void ServingLoop::leaveList(Peer& peer) {
    switch (peer.state_) {
        case Peer::State::Idle:
            return;
        case Peer::State::Ready:
            (peer.first_ ? firstReady_ : peer.user_->ready).erase(peer.place_);
            break;
        case Peer::State::Held:
            peer.user_->held.erase(peer.place_);
            break;
    }
    peer.state_ = Peer::State::Idle;
}

void ServingLoop::hold(Peer& peer, Peer::HoldReason reason) {
    leaveList(peer);
    User& user = *peer.user_;
    peer.state_ = Peer::State::Held;
    peer.heldFor_ = reason;
    peer.place_ = user.held.insert(user.held.end(), &peer);
    if (!user.holding) {
        user.holding = true;
        usersHolding_.push_back(user.account.uid());
    }
    // A frame in progress keeps its deadline: if its own user's load keeps
    // it from finishing, the user loses the connection rather than hold
    // what it has sent so far for ever.
    updateInterest(peer);
}

void ServingLoop::resumeHeld() {
    // Resumed peers are only marked ready, and served in the next turn, so
    // nothing here runs a handler while the held lists are walked.
    for (size_t i = 0; i < usersHolding_.size();) {
        const auto found = users_.find(usersHolding_[i]);
        User* user = found == users_.end() ? nullptr : found->second.get();
        if (user != nullptr) {
            for (auto next = user->held.begin(); next != user->held.end();) {
                Peer& peer = **next++;
                if (overQuota(peer, peer.heldFor_)) continue;
                leaveList(peer);
                // What it sent while held may already be here.
                markReady(peer, true);
                updateInterest(peer);
            }
        }
        if (user != nullptr && !user->held.empty()) {
            ++i;
            continue;
        }
        if (user != nullptr) user->holding = false;
        usersHolding_[i] = usersHolding_.back();
        usersHolding_.pop_back();
    }
}

void ServingLoop::serveEvent(Peer& peer, uint32_t events) {
    if ((events & EPOLLOUT) != 0 && !flush(peer)) return;
    if (peer.state_ == Peer::State::Held) {
        // Only a hang-up or an error wakes a held peer: it is gone.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) return dropPeer(peer.id_, nullptr);
        return updateInterest(peer);
    }
    // Once its replies are written, frames it sent meanwhile may wait.
    markReady(peer, (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0);
}

size_t ServingLoop::serveFirstPeers() {
    size_t frames = 0;
    for (size_t turns = firstReady_.size(); turns > 0 && !firstReady_.empty(); --turns) {
        frames += serveTurn(*firstReady_.front(), kMostFramesPerPeerTurn);
    }
    return frames;
}

size_t ServingLoop::serveUsersInTurn() {
    size_t frames = 0;
    for (size_t users = usersReady_.size(); users > 0; --users) {
        const uid_t uid = usersReady_.front();
        usersReady_.pop_front();
        const auto found = users_.find(uid);
        if (found == users_.end()) continue;
        User& user = *found->second;
        user.waitingForTurn = false;
        size_t budget = kMostFramesPerUserTurn;
        // Each of its peers ready now once at most, oldest first.
        for (size_t turns = user.ready.size(); turns > 0 && budget > 0 && !user.ready.empty();
             --turns) {
            const size_t served =
                serveTurn(*user.ready.front(), std::min(budget, kMostFramesPerPeerTurn));
            budget -= served;
            frames += served;
        }
        if (!user.ready.empty() && !user.waitingForTurn) {
            user.waitingForTurn = true;
            usersReady_.push_back(uid);
        }
    }
    return frames;
}

size_t ServingLoop::serveTurn(Peer& peer, size_t mostFrames) {
    leaveList(peer);
    const bool readable = peer.socketReadable_;
    peer.socketReadable_ = false;
    return serveInput(peer, readable, mostFrames);
}

size_t ServingLoop::serveInput(Peer& peer, bool socketReadable, size_t mostFrames) {
    Connection& connection = peer.connection_;
    size_t frames = 0;
    bool closed = false;
    const char* violation = nullptr;
    int reads = 0;
    Frame frame;
    batching_ = &peer;
    // Frames already here are answered first, unless replies wait for the
    // socket to take them or the user is over its reply quota. The socket
    // is read only when the next frame is not whole yet, and a new frame is
    // begun only while the user is within its request quota.
    for (;;) {
        if (peer.outputStalled_) break;
        if (!peer.first_ && overQuota(peer, Peer::HoldReason::Replies)) {
            hold(peer, Peer::HoldReason::Replies);
            break;
        }
        if (frames == mostFrames) {
            // Its turn is over; what is left waits for the next one.
            if (socketReadable || connection.hasWholeFrame()) markReady(peer, socketReadable);
            break;
        }
        const Progress taken = connection.takeFrame(&frame);
        if (taken == Progress::Violation) {
            violation = connection.violation();
            break;
        }
        if (taken == Progress::Done) {
            ++frames;
            handler_.handleFrame(*this, peer, frame);
            if (!connection.isOpen()) break;  // the handler dropped it
            continue;
        }
        if (!socketReadable || reads == kMostReadsPerTurn) break;
        if (!peer.first_ && !connection.inMiddleOfFrame() &&
            overQuota(peer, Peer::HoldReason::Requests)) {
            hold(peer, Peer::HoldReason::Requests);
            break;
        }
        const Progress read = connection.receiveAvailable();
        ++reads;
        peer.inputCharge_.set(Resource::InputBytes, connection.inputFootprint());
        if (read == Progress::Violation) {
            violation = connection.violation();
            break;
        }
        if (read == Progress::Closed) closed = true;
        socketReadable = read == Progress::Done && connection.mayHaveMoreInput();
    }
    batching_ = nullptr;
    // What came before a hang-up or a broken frame is answered, as far as
    // it could be.
    if (!connection.isOpen() || !flush(peer)) return frames;
    if (violation != nullptr || closed) {
        dropPeer(peer.id_, violation);
        return frames;
    }
    peer.inputCharge_.set(Resource::InputBytes, connection.inputFootprint());
    updateFrameDeadline(peer, frames > 0);
    updateInterest(peer);
    return frames;
}

void ServingLoop::updateInterest(Peer& peer) {
    if (!peer.connection_.isOpen()) return;
    // While replies wait to be written, the peer's further requests wait
    // too. Almost always nothing changes, and then no system call is made.
    const bool held = peer.state_ == Peer::State::Held;
    const uint32_t interest = peer.connection_.hasQueuedOutput() ? EPOLLOUT : (held ? 0u : EPOLLIN);
    if (interest == peer.interest_) return;
    poller_.modify(peer.connection_.fd(), interest, peer.id_);
    peer.interest_ = interest;
}

void ServingLoop::updateFrameDeadline(Peer& peer, bool tookFrames) {
    const bool inProgress = peer.connection_.inMiddleOfFrame();
    const bool timed = peer.frameStarted_ != Clock::time_point{};
    // The same frame is still on its way: its clock keeps running.
    if (inProgress && timed && !tookFrames) return;
    if (timed) {
        frameDeadlines_.erase({peer.frameStarted_, peer.id_});
        peer.frameStarted_ = Clock::time_point{};
    }
    if (inProgress) {
        peer.frameStarted_ = Clock::now();
        frameDeadlines_.emplace(peer.frameStarted_, peer.id_);
    }
}

int ServingLoop::waitBudget(int timeoutMs) const {
    if (frameDeadlines_.empty()) return timeoutMs;
    const int untilLate = millisecondsUntil(frameDeadlines_.begin()->first + limits_.frameTimeout);
    return timeoutMs < 0 ? untilLate : std::min(timeoutMs, untilLate);
}

void ServingLoop::dropLateFrames() {
    if (frameDeadlines_.empty()) return;
    const Clock::time_point now = Clock::now();
    while (!frameDeadlines_.empty() &&
           frameDeadlines_.begin()->first + limits_.frameTimeout <= now) {
        dropPeer(frameDeadlines_.begin()->second, lateFrame_.c_str());
    }
}

void ServingLoop::dropHungUp(const std::vector<PeerId>& ids) {
    std::vector<pollfd> sockets;
    sockets.reserve(ids.size());
    for (PeerId id : ids) {
        const Peer* peer = findPeer(id);
        sockets.push_back({peer != nullptr ? peer->connection_.fd() : -1, POLLRDHUP, 0});
    }
    if (sockets.empty() || ::poll(sockets.data(), sockets.size(), 0) <= 0) return;
    for (size_t i = 0; i < sockets.size(); ++i) {
        if ((sockets[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) dropPeer(ids[i], nullptr);
    }
}

void ServingLoop::dropPeer(PeerId id, const char* why) {
    auto found = peers_.find(id);
    if (found == peers_.end()) return;
    Peer& peer = *found->second;
    if (why != nullptr) logPeer("dropped peer", id, peer.who_, why);
    handler_.peerLeaving(*this, peer, why);

    if (peer.frameStarted_ != Clock::time_point{}) {
        frameDeadlines_.erase({peer.frameStarted_, id});
    }
    leaveList(peer);
    if (!peer.trusted_) --untrustedPeers_;
    // What it held goes back now, though the peer itself is freed at the
    // end of the turn.
    peer.queuedCharges_.clear();
    peer.inputCharge_.release();
    peer.connectionCharge_.release();
    poller_.remove(peer.connection_.fd());
    peer.connection_.close();
    if (listenerPaused_) {
        poller_.modify(listener_, EPOLLIN, kListenerKey);
        listenerPaused_ = false;
    }
    dropped_.push_back(std::move(found->second));
    peers_.erase(found);
}

void ServingLoop::forgetEmptyUsers() {
    for (uid_t uid : becameEmpty_) {
        const auto found = users_.find(uid);
        if (found == users_.end() || !found->second->account.isEmpty()) continue;
        // No peer is left to be in its lists.
        assert(found->second->ready.empty() && found->second->held.empty());
        users_.erase(found);
    }
    becameEmpty_.clear();
}

void ServingLoop::logPeer(const char* what, PeerId id, const Credentials& who,
                          const char* why) const {
    std::fprintf(stderr, "%s: %s %llu (pid %d, uid %u): %s\n", logName_, what,
                 static_cast<unsigned long long>(id), static_cast<int>(who.pid),
                 static_cast<unsigned>(who.uid), why);
}

}  // namespace parcall
