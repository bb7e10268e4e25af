// SPDX-License-Identifier: Apache-2.0
// ServiceManager: the registry of named services, as this process sees it.
//
// defaultServiceManager() connects this process to the service-manager
// daemon (svcmgrd). The address is PARCALL_SERVICE_MANAGER when set (a
// socket path, or @name for the abstract namespace), else the per-user
// default of docs/architecture.md. Call it once and keep the reference: each
// call opens a connection of its own.
#pragma once

#include <string>

#include "platform/IBinder.h"
#include "platform/LocalObject.h"
#include "platform/RefBase.h"
#include "platform/Status.h"
#include "platform/String16.h"
#include "platform/StrongPointer.h"
#include "platform/Vector.h"

namespace parcall {

// What this process does when it loses the manager (it exited, restarted,
// or broke the protocol). Rejoin: a request while it is away fails at once
// (lostReason() says why) and the first one after it is back reaches it
// without reconnecting by hand; serving goes on for the clients this
// process has and, once a manager is back at the address, registers every
// name again. Stop: requests fail from then on and serving ends with
// STATUS_PEER_GONE, for a short run that must not span two managers.
enum class ManagerLoss { Rejoin, Stop };

class ServiceManager : public RefBase {
  public:
    // The object registered under `name`, or null when there is none or the
    // manager cannot be reached. One round trip.
    virtual sp<IBinder> lookUpService(const String16& name) = 0;

    // Every registered name, sorted by UTF-16 code units; empty when the
    // manager cannot be reached. One round trip.
    virtual Vector<String16> enumerateServices() = 0;

    // Registers `object` under `name` for as long as this process lives (or
    // until its connection to the manager closes; a manager that comes back
    // gets it again while this process serves). A name held by a live
    // registration cannot be taken over: STATUS_NAME_TAKEN.
    virtual Status registerService(const String16& name, const sp<LocalObject>& object) = 0;

    // Serves transactions to the registered objects until `stopFd` becomes
    // readable (STATUS_OK), through restarts of the manager; with
    // ManagerLoss::Stop, also until the manager goes away
    // (STATUS_PEER_GONE). Pass -1 to serve for ever.
    virtual Status serveTransactions(int stopFd) = 0;

    // Why the manager was lost (it stopped answering, hung up or answered
    // out of format, or none is back at its address), or empty while it
    // serves. The calls above then give what they give when nothing is
    // registered.
    virtual std::string lostReason() const { return std::string(); }

    // ManagerLoss::Rejoin unless told otherwise; set it before serving.
    virtual void onManagerLoss(ManagerLoss) {}
};

// Connects to the service manager; null at once when nothing listens there,
// or when the manager runs as neither root nor this process's user.
sp<ServiceManager> defaultServiceManager();
// The same, saying in `why` what went wrong.
sp<ServiceManager> defaultServiceManager(std::string* why);

}  // namespace parcall
