// SPDX-License-Identifier: Apache-2.0
// ServiceManager: the registry of named services, as this process sees it.
//
// defaultServiceManager() connects this process to the service-manager
// daemon (svcmgrd). The address is PARCALL_SERVICE_MANAGER when set (a
// socket path, or @name for the abstract namespace), else the per-user
// default that svcmgrd(8) and architecture.md (installed under
// share/doc/parcall) describe and, when no manager of this user serves
// there, the system's (root's). Call it once and keep the reference: each
// call opens a connection of its own.
//
// A client looks names up and calls the objects it gets:
//
//   sp<ServiceManager> manager = defaultServiceManager();
//   sp<IBinder> counter = manager->lookUpService(String16("counter"));
//   Parcel request, reply;
//   Status status = counter->sendTransaction(1, request, &reply);
//
// A service registers its objects, then serves them, either on this thread
// until it is stopped (serveTransactions) or from an event loop of its own
// (servingDescriptor and serveReady). The examples hello_service.cpp,
// hello_client.cpp and poll_service.cpp (installed under
// share/doc/parcall/examples) show each way whole.
//
// Threads: a manager reference, and the references it gives, are for one
// thread at a time. Serving runs every handler on the thread that serves,
// one transaction at a time, so an object needs no locks of its own for
// the platform's sake.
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
    // manager cannot be reached. One round trip. It works from inside a
    // transaction handler too: once this process serves, its lookups go on
    // a connection of their own to the same manager. (An object of this same
    // process is best called directly: a call to it from its own handler
    // waits for the thread that is busy making it, until the call times out.)
    virtual sp<IBinder> lookUpService(const String16& name) = 0;

    // Every registered name, sorted by UTF-16 code units; empty when the
    // manager cannot be reached. One round trip.
    virtual Vector<String16> enumerateServices() = 0;

    // Registers `object` under `name` for as long as this process lives (or
    // until its connection to the manager closes); the manager keeps a
    // strong reference to it. While this process serves, a manager that
    // comes back at the address gets the name again. A name held by a live
    // registration cannot be taken over: STATUS_NAME_TAKEN. Other statuses:
    // STATUS_BAD_VALUE (no object, or a name the manager refuses),
    // STATUS_LIMIT_REACHED (this user holds as many names as it may),
    // STATUS_NOT_PERMITTED (this user may not register here, or not this
    // name), STATUS_PEER_GONE (the manager is gone), STATUS_UNSUPPORTED
    // (serving has begun: register everything first).
    virtual Status registerService(const String16& name, const sp<LocalObject>& object) = 0;

    // Serves transactions to the registered objects on this thread until
    //  - `stopFd` (which stays the caller's) becomes readable: STATUS_OK;
    //  - SIGTERM or SIGINT arrives: STATUS_OK, so `return status == STATUS_OK
    //    ? 0 : 1;` makes a clean stop exit 0. This holds while the signal
    //    would otherwise kill the process; a process that handles or blocks
    //    the signal itself keeps it (and other threads of the process must
    //    block it for serving to see it).
    // A manager that goes away does not end serving: the clients are served
    // on, and the names registered again with the next manager at the
    // address. With onManagerLoss(ManagerLoss::Stop), serving ends with the
    // manager instead: STATUS_PEER_GONE (or STATUS_BAD_MESSAGE when it broke
    // the protocol). Pass -1 for no stop descriptor. Call it once, after
    // every registration; when it returns the process is done serving.
    virtual Status serveTransactions(int stopFd) = 0;

    // For a process that runs an event loop of its own (poll, epoll, a
    // toolkit's main loop) instead of giving its thread to
    // serveTransactions. The first call begins serving (register first) and
    // returns a descriptor that becomes readable when clients or
    // transactions wait; -1 when serving cannot begin. The descriptor
    // belongs to this manager reference: watch it for reading, do not close
    // it. While the manager is away, also wake at least once a second and
    // call serveReady, so that it is sought again.
    virtual int servingDescriptor() { return -1; }
    // Serves every transaction that waits now, without waiting for more
    // (beginning to serve if servingDescriptor has not); call it whenever
    // servingDescriptor() is readable, on the thread that owns the loop.
    // STATUS_OK while serving goes on; with ManagerLoss::Stop,
    // STATUS_PEER_GONE (or STATUS_BAD_MESSAGE) once the manager is gone and
    // with it the names, when the service should end. The stop signals are
    // the caller's here.
    virtual Status serveReady() { return STATUS_UNSUPPORTED; }

    // Why the manager was lost (it stopped answering, hung up or answered
    // out of format, or none is back at its address), or empty while it
    // serves. The calls above then give what they give when nothing is
    // registered.
    virtual std::string lostReason() const { return std::string(); }

    // ManagerLoss::Rejoin unless told otherwise; set it before serving.
    virtual void onManagerLoss(ManagerLoss) {}
};

// Connects to the service manager; null at once when none of the addresses
// tried serves this user (nothing listens, the directory is not private, the
// manager runs as neither root nor this user, or it does not admit this
// user). The reasons, one per address, are then one diagnostic on aerr.
sp<ServiceManager> defaultServiceManager();
// The same, giving the reasons in `why` and printing nothing.
sp<ServiceManager> defaultServiceManager(std::string* why);

}  // namespace parcall
