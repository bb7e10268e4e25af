// SPDX-License-Identifier: Apache-2.0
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
#include <deque>
#include <string>

#include "platform/IBinder.h"
#include "platform/RefBase.h"
#include "platform/String16.h"
#include "platform/StrongPointer.h"
#include "platform/client/ClientTimeouts.h"
#include "platform/wire/Connection.h"

namespace parcall {

// One line on standard error about the service `name`: the program's name,
// the service's name printed safely, and `what`.
void reportAboutService(const String16& name, const std::string& what);

// The connection to one service process, shared by the references into it.
// Like the references, it is for one thread at a time.
class ServiceConnection final : public RefBase {
  public:
    explicit ServiceConnection(UniqueFd socket) : connection(std::move(socket), false) {}

    // Whether the process is still there, without asking it: a connection
    // the process has hung up is closed here and now.
    bool isReachable();
    // Closes the connection, forgetting what was sent ahead on it.
    void close();

    // The descriptor queries a listing will send to objects of this
    // process, in its order, by object id. Each goes out when the one
    // before it is asked, up to kQueriesAhead ahead of the caller, so that
    // their round trips overlap; the replies come back in the same order.
    std::deque<int32_t> plannedQueries;
    std::deque<int32_t> queriesAhead;  // sent, their replies not yet taken

    Connection connection;
    // The process once left a call unanswered: its connection is closed,
    // since a late reply would answer the wrong call, and it is not asked
    // again in this run.
    bool unanswered = false;
};

// How many descriptor queries of a listing may be on their way to one
// process at once: enough to keep it busy, few enough that the replies
// waiting to be read stay small.
constexpr size_t kQueriesAhead = 64;

class RemoteObject final : public IBinder {
  public:
    // `name` is what the object was looked up by, for the diagnostics.
    RemoteObject(sp<ServiceConnection> connection, int32_t objectId, String16 name,
                 ClientTimeouts timeouts = {});

    // Fails with STATUS_PEER_GONE once the serving process is gone, and with
    // STATUS_TIMED_OUT when no reply comes in time; the connection is then
    // closed, since a late reply would answer the wrong transaction, and
    // every object of that process then fails at once with STATUS_TIMED_OUT.
    // Each is also told on standard error, as "NAME did not answer within
    // 5 s", "NAME went away" or "NAME was not asked: its process did not
    // answer in time", so that a caller that goes on as if the object were
    // absent does not hide why.
    Status sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags = 0) override;

  private:
    Status exchange(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);
    // Queues this call, unless it is the descriptor query that a listing
    // already sent ahead, with the listing's next queries behind it.
    Status queueCall(uint32_t code, const Parcel& data, uint32_t flags, Deadline deadline);
    // Whether this call is this object's descriptor query, next in `queries`.
    bool isNextOf(const std::deque<int32_t>& queries, uint32_t code, const Parcel& data,
                  uint32_t flags) const;
    // Whether this call's request is on its way already, sent ahead by a listing.
    bool isSentAhead(uint32_t code, const Parcel& data, uint32_t flags) const;
    std::chrono::milliseconds waitFor(uint32_t code) const;

    const sp<ServiceConnection> shared_;
    const int32_t objectId_;
    const String16 name_;
    const ClientTimeouts timeouts_;
};

}  // namespace parcall
