// SPDX-License-Identifier: Apache-2.0
#include "platform/ServingLoop.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace parcall {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kStopKey = 1;
// Reads from one peer in one turn, so that a peer that keeps its socket
// full cannot keep the loop from everyone else.
constexpr int kMostReadsPerTurn = 64;

int millisecondsFromNowTo(Clock::time_point when) {
    const auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so that a wait never ends just before its deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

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
      handler_(handler) {}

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
    const std::vector<epoll_event>& events = poller_.wait(waitBudget(timeoutMs));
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
        if (Peer* peer = findPeer(key)) servePeer(*peer, event.events);
    }
    dropLateFrames();
    resumeHeld();
    dropped_.clear();
    return events.size();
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
            logPeer("refused a connection", 0, who, "its user may not connect here");
            continue;
        }
        addPeer(Connection(std::move(socket), false, listenerPayload_), who);
    }
}

ServingLoop::Peer* ServingLoop::addPeer(Connection link, Credentials who, bool neverHeld) {
    const bool trusted = isTrusted(who.uid);
    UserAccount& user = accounts_[who.uid];
    const char* refusal = nullptr;
    if (peers_.size() >= limits_.maxPeers) {
        refusal = "no room for another connection";
    } else if (!trusted && untrustedPeers_ >= limits_.maxUntrustedPeers) {
        refusal = "no room for another connection of an untrusted user";
    } else if (user.peers >= limits_.maxPeersPerUser) {
        refusal = "its user has as many connections as one user may";
    }
    const int fd = link.fd();
    if (refusal == nullptr && !poller_.add(fd, EPOLLIN, nextPeerId_)) {
        refusal = "cannot watch its socket";
    }
    if (refusal != nullptr) {
        logPeer("refused a connection", 0, who, refusal);
        releaseAccountIfIdle(who.uid);
        return nullptr;
    }
    const PeerId id = nextPeerId_++;
    auto peer = std::make_unique<Peer>(id, std::move(link), who, trusted);
    peer->account = &user;
    peer->neverHeld = neverHeld;
    ++user.peers;
    if (!trusted) ++untrustedPeers_;
    Peer* added = peer.get();
    peers_.emplace(id, std::move(peer));
    return added;
}

ServingLoop::Peer* ServingLoop::findPeer(PeerId id) {
    auto found = peers_.find(id);
    return found == peers_.end() ? nullptr : found->second.get();
}

void ServingLoop::send(Peer& peer, FrameType type, std::initializer_list<ByteSpan> parts,
                       UniqueFd descriptor, uid_t chargedTo) {
    size_t bytes = kFrameHeaderSize;
    for (const ByteSpan& part : parts) bytes += part.size;
    const bool handsOver = descriptor.valid();
    UserAccount& payer = accounts_[chargedTo];
    payer.outputBytes += bytes;
    if (handsOver) ++payer.descriptors;
    peer.charges.push_back({chargedTo, bytes, handsOver});
    peer.connection.queueFrame(type, parts, std::move(descriptor));
    if (flush(peer)) updateInterest(peer);
}

void ServingLoop::reply(Peer& peer, Status status, const uint8_t* bytes, size_t length,
                        UniqueFd descriptor) {
    send(peer, FrameType::Reply, {{&status, sizeof status}, {bytes, length}}, std::move(descriptor),
         peer.who.uid);
}

bool ServingLoop::flush(Peer& peer) {
    if (!peer.connection.hasQueuedOutput()) return true;
    const Progress sent = peer.connection.sendQueued();
    settleSentFrames(peer);
    if (sent == Progress::Closed) {
        dropPeer(peer.id, nullptr);
        return false;
    }
    return true;
}

void ServingLoop::settleSentFrames(Peer& peer) {
    while (peer.charges.size() > peer.connection.queuedFrames()) {
        const Peer::Charge charge = peer.charges.front();
        peer.charges.pop_front();
        releaseOutput(charge.uid, charge.bytes, charge.descriptor ? 1 : 0);
    }
}

void ServingLoop::chargeInput(Peer& peer) {
    setInputCharge(peer, peer.connection.inputFootprint());
}

void ServingLoop::setInputCharge(Peer& peer, size_t now) {
    UserAccount& user = *peer.account;
    if (now >= peer.chargedInput) {
        user.inputBytes += now - peer.chargedInput;
    } else {
        user.inputBytes -= std::min(peer.chargedInput - now, user.inputBytes);
        noteRelease(peer.who.uid, user);
    }
    peer.chargedInput = now;
}

bool ServingLoop::outputOverQuota(const UserAccount& user) const {
    return user.outputBytes >= limits_.maxBytesPerUser ||
           user.descriptors >= limits_.maxDescriptorsPerUser;
}

bool ServingLoop::inputOverQuota(const UserAccount& user) const {
    return user.inputBytes >= limits_.maxBytesPerUser;
}

void ServingLoop::releaseOutput(uid_t uid, size_t bytes, size_t descriptors) {
    auto found = accounts_.find(uid);
    if (found == accounts_.end()) return;
    UserAccount& user = found->second;
    user.outputBytes -= std::min(bytes, user.outputBytes);
    user.descriptors -= std::min(descriptors, user.descriptors);
    noteRelease(uid, user);
    releaseAccountIfIdle(uid);
}

void ServingLoop::noteRelease(uid_t uid, UserAccount& user) {
    if (!user.held.empty() && !outputOverQuota(user)) resumable_.push_back(uid);
}

void ServingLoop::releaseAccountIfIdle(uid_t uid) {
    auto found = accounts_.find(uid);
    if (found == accounts_.end()) return;
    const UserAccount& user = found->second;
    if (user.peers == 0 && user.inputBytes == 0 && user.outputBytes == 0 && user.descriptors == 0 &&
        user.names == 0 && user.held.empty()) {
        accounts_.erase(found);
    }
}

void ServingLoop::hold(Peer& peer) {
    if (peer.held) return;
    peer.held = true;
    peer.account->held.push_back(peer.id);
    // A frame in progress keeps its deadline: if its own user's load keeps
    // it from finishing, the user loses the connection rather than hold
    // what it has sent so far for ever.
    updateInterest(peer);
}

void ServingLoop::resumeHeld() {
    while (!resumable_.empty()) {
        const uid_t uid = resumable_.back();
        resumable_.pop_back();
        auto found = accounts_.find(uid);
        if (found == accounts_.end() || outputOverQuota(found->second)) continue;
        std::vector<PeerId> held;
        held.swap(found->second.held);
        for (PeerId id : held) {
            Peer* peer = findPeer(id);
            if (peer == nullptr) continue;
            peer->held = false;
            // What it sent while held may already be here, so it is served
            // now, not when its socket next has something.
            serveInput(*peer, true);
        }
        releaseAccountIfIdle(uid);
    }
}

void ServingLoop::servePeer(Peer& peer, uint32_t events) {
    if ((events & EPOLLOUT) != 0 && !flush(peer)) return;
    if (peer.held) {
        // Only a hang-up or an error wakes a held peer: it is gone.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) return dropPeer(peer.id, nullptr);
        return updateInterest(peer);
    }
    serveInput(peer, (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0);
}

void ServingLoop::serveInput(Peer& peer, bool socketReadable) {
    Connection& connection = peer.connection;
    const PeerId id = peer.id;
    bool tookFrames = false;
    bool closed = false;
    int reads = 0;
    Frame frame;
    // Frames already here are answered first, unless replies wait to be
    // written or the user is over its reply quota. The socket is read only
    // when the next frame is not whole yet, and a new frame is begun only
    // while the user is within its request quota.
    for (;;) {
        if (connection.hasQueuedOutput()) break;
        if (!peer.neverHeld && outputOverQuota(*peer.account)) {
            hold(peer);
            break;
        }
        const Progress taken = connection.takeFrame(&frame);
        if (taken == Progress::Violation) return dropPeer(id, connection.violation());
        if (taken == Progress::Done) {
            tookFrames = true;
            handler_.handleFrame(*this, peer, frame);
            if (!connection.isOpen()) return;  // the handler dropped it
            continue;
        }
        if (!socketReadable || reads == kMostReadsPerTurn) break;
        if (!peer.neverHeld && !connection.inMiddleOfFrame() && inputOverQuota(*peer.account)) {
            hold(peer);
            break;
        }
        const Progress read = connection.receiveAvailable();
        ++reads;
        chargeInput(peer);
        if (read == Progress::Violation) return dropPeer(id, connection.violation());
        if (read == Progress::Closed) closed = true;
        socketReadable = read == Progress::Done && connection.mayHaveMoreInput();
    }
    // What came before a hang-up has been answered, as far as it could be.
    if (closed) return dropPeer(id, nullptr);
    chargeInput(peer);
    updateFrameDeadline(peer, tookFrames);
    updateInterest(peer);
}

void ServingLoop::updateInterest(Peer& peer) {
    if (!peer.connection.isOpen()) return;
    // While replies wait to be written, the peer's further requests wait
    // too. Almost always nothing changes, and then no system call is made.
    const uint32_t interest =
        peer.connection.hasQueuedOutput() ? EPOLLOUT : (peer.held ? 0u : EPOLLIN);
    if (interest == peer.interest) return;
    poller_.modify(peer.connection.fd(), interest, peer.id);
    peer.interest = interest;
}

void ServingLoop::updateFrameDeadline(Peer& peer, bool tookFrames) {
    const bool inProgress = peer.connection.inMiddleOfFrame();
    const bool timed = peer.frameStarted != Clock::time_point{};
    // The same frame is still on its way: its clock keeps running.
    if (inProgress && timed && !tookFrames) return;
    if (timed) {
        frameDeadlines_.erase({peer.frameStarted, peer.id});
        peer.frameStarted = Clock::time_point{};
    }
    if (inProgress) {
        peer.frameStarted = Clock::now();
        frameDeadlines_.emplace(peer.frameStarted, peer.id);
    }
}

int ServingLoop::waitBudget(int timeoutMs) const {
    if (frameDeadlines_.empty()) return timeoutMs;
    const int untilLate =
        millisecondsFromNowTo(frameDeadlines_.begin()->first + limits_.frameTimeout);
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

void ServingLoop::dropPeer(PeerId id, const char* why) {
    auto found = peers_.find(id);
    if (found == peers_.end()) return;
    Peer& peer = *found->second;
    if (why != nullptr) logPeer("dropped peer", id, peer.who, why);
    handler_.peerLeaving(*this, peer, why);

    if (peer.frameStarted != Clock::time_point{}) {
        frameDeadlines_.erase({peer.frameStarted, id});
    }
    const uid_t uid = peer.who.uid;
    UserAccount& user = *peer.account;
    --user.peers;
    if (!peer.trusted) --untrustedPeers_;
    if (peer.held) user.held.erase(std::find(user.held.begin(), user.held.end(), id));
    setInputCharge(peer, 0);
    for (const Peer::Charge& charge : peer.charges) {
        releaseOutput(charge.uid, charge.bytes, charge.descriptor ? 1 : 0);
    }
    peer.charges.clear();
    peer.account = nullptr;
    releaseAccountIfIdle(uid);

    poller_.remove(peer.connection.fd());
    peer.connection.close();
    if (listenerPaused_) {
        poller_.modify(listener_, EPOLLIN, kListenerKey);
        listenerPaused_ = false;
    }
    dropped_.push_back(std::move(found->second));
    peers_.erase(found);
}

void ServingLoop::logPeer(const char* what, PeerId id, const Credentials& who,
                          const char* why) const {
    if (id != 0) {
        std::fprintf(stderr, "%s: %s %llu (pid %d, uid %u): %s\n", logName_, what,
                     static_cast<unsigned long long>(id), static_cast<int>(who.pid),
                     static_cast<unsigned>(who.uid), why);
    } else {
        std::fprintf(stderr, "%s: %s (pid %d, uid %u): %s\n", logName_, what,
                     static_cast<int>(who.pid), static_cast<unsigned>(who.uid), why);
    }
}

}  // namespace parcall
