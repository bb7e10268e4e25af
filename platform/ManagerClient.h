// ManagerClient: this process's connection to the service manager, for the
// calls of a client and the registrations and serving loop of a service.
//
// Requests are synchronous: one frame out, its reply back. While a service
// process waits for a reply, the manager may already be handing it new
// client connections; those are kept and served once the loop runs.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/Connection.h"
#include "platform/ServiceManager.h"

namespace parcall {

class ManagerClient final : public ServiceManager {
  public:
    explicit ManagerClient(UniqueFd socket);

    sp<IBinder> lookUpService(const String16& name) override;
    Vector<String16> enumerateServices() override;
    Status registerService(const String16& name, const sp<LocalObject>& object) override;
    Status serveTransactions(int stopFd) override;

  private:
    struct PendingConnection {
        int32_t objectId;
        UniqueFd socket;
    };

    // Sends one request and waits for its reply's payload (after the status).
    Status request(FrameType type, const Parcel& payload, Frame* reply);
    // Handles a frame the manager sent on its own initiative.
    Status acceptPush(const Frame& frame);

    Connection connection_;
    std::map<int32_t, sp<LocalObject>> objects_;
    int32_t nextObjectId_ = 1;
    std::vector<PendingConnection> pending_;
};

}  // namespace parcall
