// SPDX-License-Identifier: Apache-2.0
// ServiceManager: the registry of named services, as this process sees it.
//
// defaultServiceManager() connects this process to the service-manager
// daemon (svcmgrd). The address is PARCALL_SERVICE_MANAGER when set (a
// socket path, or @name for the abstract namespace), else the per-user
// default of docs/architecture.md and, when no manager of this user serves
// there, the system's (root's). Call it once and keep the reference: each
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

class ServiceManager : public RefBase {
  public:
    // The object registered under `name`, or null when there is none or the
    // manager cannot be reached. One round trip.
    virtual sp<IBinder> lookUpService(const String16& name) = 0;

    // Every registered name, sorted by UTF-16 code units; empty when the
    // manager cannot be reached. One round trip.
    virtual Vector<String16> enumerateServices() = 0;

    // Registers `object` under `name` for as long as this process lives (or
    // until its connection to the manager closes). A name held by a live
    // registration cannot be taken over: STATUS_NAME_TAKEN.
    virtual Status registerService(const String16& name, const sp<LocalObject>& object) = 0;

    // Serves transactions to the registered objects until `stopFd` becomes
    // readable (STATUS_OK) or the manager goes away (STATUS_PEER_GONE).
    // Pass -1 to serve for ever.
    virtual Status serveTransactions(int stopFd) = 0;

    // Why the manager was lost during the run (it stopped answering, hung
    // up or answered out of format), or empty while it serves. The calls
    // above then give what they give when nothing is registered.
    virtual std::string lostReason() const { return std::string(); }
};

// Connects to the service manager; null at once when none of the addresses
// tried serves this user (nothing listens, the directory is not private, the
// manager runs as neither root nor this user, or it does not admit this
// user). The reasons, one per address, are then one diagnostic on aerr.
sp<ServiceManager> defaultServiceManager();
// The same, giving the reasons in `why` and printing nothing.
sp<ServiceManager> defaultServiceManager(std::string* why);

}  // namespace parcall
