// SPDX-License-Identifier: Apache-2.0
#include "platform/service/ServiceHost.h"

#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace parcall {
namespace {

// Descriptors kept free for the process's own use: its files, a log, a
// connection to another service.
constexpr size_t kSpareDescriptors = 16;
constexpr size_t kMostClients = 4096;
constexpr size_t kMostClientsPerUser = 1024;

size_t openDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return kSpareDescriptors;
    size_t count = 0;
    while (::readdir(directory) != nullptr) ++count;
    ::closedir(directory);
    // Less ".", ".." and the directory's own descriptor.
    return count > 3 ? count - 3 : 0;
}

}  // namespace

ServingLimits serviceLimits() {
    size_t clients = kMostClients;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const size_t used = openDescriptors() + kSpareDescriptors;
        const size_t allowed = static_cast<size_t>(limit.rlim_cur);
        clients = std::min(kMostClients, allowed > used ? allowed - used : 0);
    }
    clients = std::max<size_t>(clients, 1);
    ServingLimits limits;
    limits.maxPeers = clients + 1;  // and the manager
    // No one user, and not the other users together, can take every place:
    // root and the service's own user always find some.
    limits.maxPeersPerUser = std::clamp<size_t>(clients / 2, 1, kMostClientsPerUser);
    limits.maxUntrustedPeers = std::max<size_t>(clients - clients / 4, 1);
    // Room for a few requests and replies as large as a frame, beside the
    // small buffer each connection keeps.
    limits.maxBytesPerUser = 16 * kMaxFramePayload;
    return limits;
}

Handover takeHandedOverClient(const Frame& frame, UniqueFd socket, bool lost,
                              HandedOverClient* client) {
    client->socket = std::move(socket);
    if (frame.type != FrameType::Connect || frame.payload.size() != 8) return Handover::Malformed;
    if (lost) {
        std::fprintf(stderr, "%s: refused a client: out of descriptors\n",
                     program_invocation_short_name);
        return Handover::Lost;
    }
    if (!client->socket.valid()) return Handover::Malformed;
    client->who.uid = static_cast<uid_t>(loadWireWord(frame.payload.data()));
    client->who.pid = static_cast<pid_t>(loadWireWord(frame.payload.data() + 4));
    return Handover::Taken;
}

ServiceHost::ServiceHost(Objects objects, ServingLimits limits)
    : objects_(std::move(objects)),
      loop_(program_invocation_short_name, limits, {0, ::geteuid()}, *this) {}

bool ServiceHost::attachManager(Connection link, Credentials manager) {
    if (!loop_.valid() || !link.isOpen() || managerId_ != 0) return false;
    // Clients of every user come through it: it is served before them, and
    // never held back for what its user's own clients hold.
    Peer* peer = loop_.addPeer(std::move(link), manager, true);
    if (peer == nullptr) return false;
    managerId_ = peer->id();
    managerLink_ = STATUS_OK;
    // Clients handed over while the process was still registering may be
    // waiting in the link already.
    loop_.serveBuffered(*peer);
    return managerLink_ == STATUS_OK;
}

void ServiceHost::adoptClient(HandedOverClient client) {
    loop_.addPeer(Connection(std::move(client.socket), false), client.who);
}

void ServiceHost::rejoinWhenLost(ManagerRejoin rejoin) {
    rejoin_ = std::make_unique<ManagerRejoin>(std::move(rejoin));
}

Status ServiceHost::serve(int stopFd) {
    if (!loop_.valid()) return STATUS_IO_ERROR;
    if (managerLink_ != STATUS_OK) {
        if (rejoin_ == nullptr) return managerLink_;
        // Lost before serving began: sought from the first turn on.
        rejoin_->managerGone(nullptr);
    }
    if (stopFd >= 0 && !loop_.watchStop(stopFd)) return STATUS_IO_ERROR;
    if (rejoin_ == nullptr) {
        loop_.run();
        return managerLink_;
    }
    while (!loop_.stopping()) serveReady(-1);
    return STATUS_OK;
}

size_t ServiceHost::serveReady(int timeoutMs) {
    const int due = rejoin_ != nullptr ? rejoin_->msUntilDue() : -1;
    if (due >= 0 && (timeoutMs < 0 || due < timeoutMs)) timeoutMs = due;
    const size_t served = loop_.serveReady(timeoutMs);
    rejoinIfDue();
    return served;
}

Status ServiceHost::serveWaiting() {
    serveReady(0);
    return rejoin_ != nullptr ? STATUS_OK : managerLink_;
}

void ServiceHost::rejoinIfDue() {
    if (rejoin_ == nullptr || loop_.stopping()) return;
    Credentials manager;
    UniqueFd socket = rejoin_->tryConnect(&manager);
    if (!socket.valid()) return;
    Peer* peer = loop_.addPeer(Connection(std::move(socket), true), manager, true);
    if (peer == nullptr) return rejoin_->managerGone(nullptr);
    managerId_ = peer->id();
    managerLink_ = STATUS_OK;
    rejoin_->sendRegistrations(loop_, *peer, ::geteuid());
}

void ServiceHost::handleFrame(ServingLoop&, Peer& peer, const Frame& frame) {
    if (peer.id() != managerId_) return answerTransaction(peer, frame);
    if (frame.type == FrameType::Reply && rejoin_ != nullptr && rejoin_->takeAnswer(frame)) return;
    // A manager of another user says first that it serves this one; one
    // that does not closes the link after saying so.
    if (frame.type == FrameType::Admission) return;
    takeClient(peer, frame);
}

void ServiceHost::peerLeaving(ServingLoop& loop, Peer& peer, const char* why) {
    if (peer.id() != managerId_) return;
    managerId_ = 0;
    managerLink_ = why != nullptr ? STATUS_BAD_MESSAGE : STATUS_PEER_GONE;
    // The clients talk to this process directly and stay. Without a way
    // back to a manager no new client can come and the names are gone:
    // serving ends.
    if (rejoin_ != nullptr) return rejoin_->managerGone(why);
    loop.stop();
}

void ServiceHost::takeClient(Peer& manager, const Frame& frame) {
    HandedOverClient client;
    bool lost = false;
    UniqueFd socket = manager.takeDescriptor(&lost);
    switch (takeHandedOverClient(frame, std::move(socket), lost, &client)) {
        case Handover::Taken:
            return adoptClient(std::move(client));
        case Handover::Lost:
            return;
        case Handover::Malformed:
            return loop_.dropPeer(manager.id(), "sent something other than a client connection");
    }
}

void ServiceHost::answerTransaction(Peer& client, const Frame& frame) {
    Status status = STATUS_BAD_MESSAGE;
    Parcel reply;
    if (frame.type != FrameType::Transaction) {
        status = STATUS_UNKNOWN_CODE;
    } else if (frame.payload.size() >= kTransactionPrefixSize) {
        const uint8_t* prefix = frame.payload.data();
        const auto object = objects_.find(static_cast<int32_t>(loadWireWord(prefix)));
        if (object == objects_.end()) {
            status = STATUS_NOT_FOUND;
        } else {
            Parcel request;
            request.setData(prefix + kTransactionPrefixSize,
                            frame.payload.size() - kTransactionPrefixSize);
            status = object->second->sendTransaction(loadWireWord(prefix + 4), request, &reply,
                                                     loadWireWord(prefix + 8));
        }
    }
    if (reply.dataSize() > kMaxFramePayload - kReplyPrefixSize) {
        status = STATUS_TOO_LARGE;
        reply.setData(nullptr, 0);
    }
    loop_.reply(client, status, reply.data(), reply.dataSize());
}

}  // namespace parcall
