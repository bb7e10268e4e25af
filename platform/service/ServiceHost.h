// SPDX-License-Identifier: Apache-2.0
// ServiceHost: the serving side of a service process.
//
// It serves the objects the process registered, on one connection per client
// process that the manager handed over (each transaction names its object),
// and on the connection to the manager, which hands those over and says who
// is at the other end of each. Clients are charged to their own users, so
// one user's flood of connections or bytes holds back only that user. The
// serving itself is the platform's ServingLoop.
//
// Any object this process registered may be named on any of its client
// connections: a lookup of its name would give the same reach.
//
// When the manager goes away the host serves on and, if told how
// (rejoinWhenLost), finds it again and registers its names there once
// more (ManagerRejoin.h); otherwise serving ends with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/LocalObject.h"
#include "platform/StrongPointer.h"
#include "platform/service/ManagerRejoin.h"
#include "platform/serving/ServingLoop.h"
#include "platform/wire/Connection.h"

namespace parcall {

// A client connection the manager handed over, and who the client is.
struct HandedOverClient {
    UniqueFd socket;
    Credentials who;
};

// What a frame from the manager to a service process holds, with `socket`,
// the descriptor that came with it (`lost` when it found no room in this
// process): Taken (a client is in `client`), Lost (that client is refused
// with a line logged, and the link stays) or Malformed (the manager broke
// the protocol).
enum class Handover { Taken, Lost, Malformed };
Handover takeHandedOverClient(const Frame& frame, UniqueFd socket, bool lost,
                              HandedOverClient* client);

// Limits that fit this process's descriptors: each client costs one, and
// some are left for the process's own files.
ServingLimits serviceLimits();

class ServiceHost final : private ServingLoop::Handler {
  public:
    // The objects served, by the number each was registered with.
    using Objects = std::map<int32_t, sp<LocalObject>>;

    explicit ServiceHost(Objects objects, ServingLimits limits = serviceLimits());

    // Takes over the connection to the manager, which runs as `manager`.
    bool attachManager(Connection link, Credentials manager);
    // Serves `client` from now on, unless its user or this process has no
    // room for it (the socket is then closed, and a line logged).
    void adoptClient(HandedOverClient client);

    // From now on a manager that goes away is sought again, as `rejoin`
    // says, while the clients are served on; without this, serving ends.
    void rejoinWhenLost(ManagerRejoin rejoin);

    // Serves until `stopFd` becomes readable (STATUS_OK). Unless the host
    // rejoins a lost manager, serving also ends when the manager goes away
    // (STATUS_PEER_GONE) or breaks the protocol (STATUS_BAD_MESSAGE).
    Status serve(int stopFd);
    // One turn, for tests and fuzzing; see ServingLoop::serveReady. A
    // manager that is away is tried when a try is due; the wait ends by then.
    size_t serveReady(int timeoutMs);
    // Ends serve() also when `fd` becomes readable (the stop signals).
    bool alsoStopOn(int fd) { return loop_.watchStop(fd); }

    // For a process with an event loop of its own: a descriptor readable
    // when serveWaiting has work, which serves what waits without blocking
    // and says whether serving goes on: STATUS_OK while the manager is
    // attached or sought again, else why it was lost. While the manager is
    // away, the caller's loop should wake at least once a second so that
    // it is sought.
    int readyDescriptor() { return loop_.readyDescriptor(); }
    Status serveWaiting();
    // STATUS_OK while the manager is attached, else why it is not.
    Status managerLink() const { return managerLink_; }

  private:
    using Peer = ServingLoop::Peer;

    void handleFrame(ServingLoop& loop, Peer& peer, const Frame& frame) override;
    void peerLeaving(ServingLoop& loop, Peer& peer, const char* why) override;
    void takeClient(Peer& manager, const Frame& frame);
    void answerTransaction(Peer& client, const Frame& frame);
    // The step a turn takes while the manager is away: try it when a try
    // is due, and on reaching it register every name again.
    void rejoinIfDue();

    Objects objects_;
    PeerId managerId_ = 0;
    Status managerLink_ = STATUS_PEER_GONE;
    ServingLoop loop_;
    std::unique_ptr<ManagerRejoin> rejoin_;
};

}  // namespace parcall
