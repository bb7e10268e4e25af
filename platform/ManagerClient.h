// ManagerClient: this process's connection to the service manager, for the
// calls of a client and the registrations and serving loop of a service.
//
// Requests are synchronous: one frame out, its reply back. While a service
// process waits for a reply, the manager may already be handing it new
// client connections; those are kept and served once the loop runs.
//
// A client keeps its connections to service processes, up to
// kMaxHeldConnections, and names them in each lookup, so that looking up
// another object of a process it already reaches costs the manager no new
// socket pair and the service no new connection. A manager client and the
// references it gives are for one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/Connection.h"
#include "platform/RemoteObject.h"
#include "platform/ServiceManager.h"

namespace parcall {

class ManagerClient final : public ServiceManager {
  public:
    // The objects this process registered, by the number it gave each.
    using Objects = std::map<int32_t, sp<LocalObject>>;

    explicit ManagerClient(UniqueFd socket);

    sp<IBinder> lookUpService(const String16& name) override;
    Vector<String16> enumerateServices() override;
    Status registerService(const String16& name, const sp<LocalObject>& object) override;
    Status serveTransactions(int stopFd) override;

  private:
    // Sends one request and waits for its reply's payload (after the status).
    Status request(FrameType type, const Parcel& payload, Frame* reply);
    // Handles a frame the manager sent on its own initiative.
    Status acceptPush(const Frame& frame);
    // Keeps `connection`, to the process the manager knows as `hostId`, for
    // later lookups, letting go of one that no reference uses if need be.
    void keepConnection(int64_t hostId, const sp<ServiceConnection>& connection);

    Connection connection_;
    Objects objects_;
    int32_t nextObjectId_ = 1;
    // The service side: client connections handed over, not yet served.
    std::vector<UniqueFd> pending_;
    // The client side: connections to service processes, by host id.
    std::map<int64_t, sp<ServiceConnection>> serviceConnections_;
};

}  // namespace parcall
