// SPDX-License-Identifier: Apache-2.0
// ManagerClient: this process's connection to the service manager: the
// lookups and listings of a client, and the registrations of a service,
// which then hands the connection to a ServiceHost to serve.
//
// Requests are synchronous: one frame out, its reply back. While a service
// process waits for a reply, the manager may already be handing it new
// client connections; those are kept and served once serving starts.
//
// A client keeps its connections to service processes, up to
// kMaxHeldConnections, and names them in each lookup, so that looking up
// another object of a process it already reaches costs the manager no new
// socket pair and the service no new connection. The listing gives each
// name's object as well, so that the lookups of a listing's names, in its
// order, into processes the client reaches cost no round trip at all, as
// long as those processes are still there; and the descriptor queries of a
// process's listed names go out ahead of the caller (RemoteObject.h). A
// manager client and the references it gives are for one thread at a time.
//
// A manager that went away is sought again (unless told to stop instead):
// by a client at its next request, which fails with the reason in
// lostReason() while no manager is back; by a service while it serves, with
// its names registered again (ManagerRejoin.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"
#include "platform/client/ManagerAddress.h"
#include "platform/client/RemoteObject.h"
#include "platform/wire/Connection.h"
#include "platform/wire/Credentials.h"

namespace parcall {

// What this process registered, the client connections handed over before
// it serves them, and then the host that serves them (ServiceHost.h).
struct ServiceSide;
struct ServingLimits;

class ManagerClient final : public ServiceManager {
  public:
    // `socket` is connected to the manager at `address`, which runs as
    // `manager`.
    ManagerClient(UniqueFd socket, Credentials manager, ManagerAddress address,
                  ClientTimeouts timeouts = clientTimeouts());
    ~ManagerClient() override;

    sp<IBinder> lookUpService(const String16& name) override;
    Vector<String16> enumerateServices() override;
    Status registerService(const String16& name, const sp<LocalObject>& object) override;
    Status serveTransactions(int stopFd) override;
    // The same within `limits` rather than the ones derived from this
    // process's descriptors.
    Status serveTransactions(int stopFd, const ServingLimits& limits);
    int servingDescriptor() override;
    Status serveReady() override;
    std::string lostReason() const override { return lost_; }
    void onManagerLoss(ManagerLoss what) override { onLoss_ = what; }
    // Takes a manager of another user's first word: false, with the reason
    // in `why`, when it does not serve this process's user.
    bool awaitAdmission(std::string* why);

  private:
    // Sends one request and waits for its reply's payload (after the status).
    Status request(FrameType type, const Parcel& payload, Frame* reply);
    // The object of `name` if it is the next one of the last listing, which
    // it then leaves: a client going down the listing in its order reaches
    // the objects of a process it already has a connection to without
    // asking the manager again. Any other lookup asks.
    bool takeListedObject(const String16& name, int64_t* hostId, int32_t* objectId);
    // Plans the descriptor queries of the listing's entries in the process
    // of the entry just taken, from that entry on, unless some are planned.
    void planListedQueries(ServiceConnection& connection) const;
    // Closes the connection to a manager that failed and remembers why.
    void loseManager(Status why);
    // Hands the connection and the registered objects to the host that
    // serves them from now on.
    Status startServing(const ServingLimits& limits);
    // Connects again to the manager at the address, if one serves there,
    // and forgets what the lost one told: before serving, for a client
    // whose manager was lost (when it rejoins); while serving, for the
    // process's lookups, which go on a connection of their own.
    void reconnect();
    // Handles a frame the manager sent on its own initiative.
    Status acceptPush(const Frame& frame);
    // Keeps `connection`, to the process the manager knows as `hostId`, for
    // later lookups, letting go of one that no reference uses if need be.
    void keepConnection(int64_t hostId, const sp<ServiceConnection>& connection);
    // The service side, made when first needed.
    ServiceSide& serviceSide();

    Connection connection_;
    Credentials manager_;
    const ManagerAddress address_;
    ManagerLoss onLoss_ = ManagerLoss::Rejoin;
    const ClientTimeouts timeouts_;
    // Why the manager is lost: it stopped answering, hung up or answered
    // out of format. Empty while it serves.
    std::string lost_;
    // The service side, made at the first registration or handover: a
    // process that only calls has none.
    std::unique_ptr<ServiceSide> service_;
    // The client side: connections to service processes, by host id.
    std::map<int64_t, sp<ServiceConnection>> serviceConnections_;
    // The last listing as it came, and where its next entry not yet looked
    // up begins.
    Parcel listed_;
    size_t nextListed_ = 0;
    size_t listedLeft_ = 0;
    // Each entry's object id, and the index of the next entry of the same
    // process (kNoEntry for the last).
    static constexpr size_t kNoEntry = static_cast<size_t>(-1);
    std::vector<int32_t> listedObjects_;
    std::vector<size_t> nextOfHost_;
};

// A manager client for the manager at `address`, if one listens there, runs
// as root or as this process's user (as root only, for the system's
// address) and serves this user: another user could have started it to
// take this process's registrations or calls. Null otherwise, with the
// reason in `why`.
sp<ServiceManager> connectServiceManager(const ManagerAddress& address, std::string* why);

}  // namespace parcall
