// RemoteObject: a reference to an object served by another process.
//
// It owns its own connection to that process, which the manager handed over
// at lookup; a transaction is one frame out and one frame back on it, with
// no third process on the way. Dropping the last reference closes the
// connection, and that is how the serving side learns it is released.
#pragma once

#include <chrono>

#include "platform/Connection.h"
#include "platform/IBinder.h"

namespace parcall {

struct TransactionTimeouts {
    // The descriptor query is answered by the platform itself, so a short
    // wait is plenty; a service's own handler may take its time.
    std::chrono::milliseconds descriptorQuery{5000};
    std::chrono::milliseconds other{60000};
};

class RemoteObject final : public IBinder {
  public:
    explicit RemoteObject(UniqueFd connection, TransactionTimeouts timeouts = {});

    // Fails with STATUS_PEER_GONE once the serving process is gone, and with
    // STATUS_TIMED_OUT when no reply comes in time; the connection is then
    // closed, since a late reply would answer the wrong transaction.
    Status sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags = 0) override;

  private:
    Status exchange(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);

    Connection connection_;
    TransactionTimeouts timeouts_;
};

}  // namespace parcall
