// RemoteObject: a reference to an object served by another process.
//
// Every reference into one service process shares one connection to it,
// which the manager handed over at the first lookup; a transaction is one
// frame out and one frame back on it, naming the object, with no third
// process on the way. The connection closes when the last reference to it
// goes and the manager client no longer keeps it for later lookups; that is
// how the serving side learns it is released.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/Connection.h"
#include "platform/IBinder.h"
#include "platform/RefBase.h"
#include "platform/StrongPointer.h"

namespace parcall {

struct TransactionTimeouts {
    // The descriptor query is answered by the platform itself, so a short
    // wait is plenty; a service's own handler may take its time.
    std::chrono::milliseconds descriptorQuery{5000};
    std::chrono::milliseconds other{60000};
};

// The connection to one service process, shared by the references into it.
// Like the references, it is for one thread at a time.
class ServiceConnection final : public RefBase {
  public:
    explicit ServiceConnection(UniqueFd socket) : connection(std::move(socket), false) {}
    Connection connection;
};

class RemoteObject final : public IBinder {
  public:
    RemoteObject(sp<ServiceConnection> connection, int32_t objectId,
                 TransactionTimeouts timeouts = {});

    // Fails with STATUS_PEER_GONE once the serving process is gone, and with
    // STATUS_TIMED_OUT when no reply comes in time; the connection is then
    // closed, since a late reply would answer the wrong transaction.
    Status sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags = 0) override;

  private:
    Status exchange(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);

    const sp<ServiceConnection> shared_;
    const int32_t objectId_;
    const TransactionTimeouts timeouts_;
};

}  // namespace parcall
