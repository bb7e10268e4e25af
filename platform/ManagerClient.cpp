// SPDX-License-Identifier: Apache-2.0
#include "platform/ManagerClient.h"

#include <unistd.h>

#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/RemoteObject.h"
#include "platform/StandardDescriptors.h"
#include "platform/TextOutput.h"

namespace parcall {
namespace {

// A reply payload opens with a status word, so a payload shorter than kReplyPrefixSize counts as
// out of format.
Status readReplyStatus(Frame* reply) {
    if (reply->payload.size() < kReplyPrefixSize) return STATUS_BAD_MESSAGE;
    return static_cast<Status>(loadWireWord(reply->payload.data()));
}

// A manager of another user says first whether it serves this one.
bool isAdmitted(Connection& connection, const std::string& address, std::string* why) {
    Frame verdict;
    // The first frame must be an Admission frame of exactly four bytes. Anything else, or no frame
    // before the manager timeout, is a refusal.
    Status status = connection.receiveFrameBefore(
        std::chrono::steady_clock::now() + clientTimeouts().manager, &verdict);
    if (status == STATUS_OK &&
        (verdict.type != FrameType::Admission || verdict.payload.size() != 4)) {
        status = STATUS_BAD_MESSAGE;
    }
    // The admission word is itself a status: STATUS_OK admits, and any other value becomes one of
    // the reasons below.
    if (status == STATUS_OK) status = static_cast<Status>(loadWireWord(verdict.payload.data()));
    if (status == STATUS_OK) return true;
    const std::string uid = std::to_string(::geteuid());
    // Each reason names the address and this uid. A refusal also names the two options that would
    // admit this user.
    if (status == STATUS_NOT_PERMITTED) {
        *why = "the service manager at " + address + " does not admit uid " + uid +
               " (its owner may start it with --public or --allow-uid " + uid + ")";
    } else if (status == STATUS_TIMED_OUT) {
        *why = "no answer within " + describeWait(clientTimeouts().manager) + " from " + address;
    } else {
        *why = address + " did not say whether it serves uid " + uid;
    }
    return false;
}

}  // namespace

// Connects and identifies the manager by its socket credentials. It accepts a manager running as
// root, or one running as this user when the address is not rootOnly.
sp<ServiceManager> connectServiceManager(const ManagerAddress& address, std::string* why) {
    UniqueFd socket = connectToManager(address, why);
    if (!socket.valid()) return nullptr;
    Credentials manager;
    if (!peerCredentials(socket.get(), &manager)) {
        *why = "cannot tell who runs the service manager at " + address.text;
        return nullptr;
    }
    // Example: a caller with euid 1000 accepts a manager of uid 0 or 1000, and refuses uid 1001.
    // With rootOnly set, it refuses uid 1000 as well.
    if (manager.uid != 0 && (address.rootOnly || manager.uid != ::geteuid())) {
        *why = "the service manager at " + address.text + " runs as uid " +
               std::to_string(manager.uid) +
               (address.rootOnly ? ", not root" : ", neither root nor this user");
        return nullptr;
    }
    sp<ManagerClient> client = new ManagerClient(std::move(socket), manager, address.text);
    // Only a root manager serving a non-root caller gets here with differing uids. Such a manager
    // answers first with an admission verdict.
    if (manager.uid != ::geteuid() && !client->awaitAdmission(why)) return nullptr;
    return client;
}

// Tries each client address in order and returns the first manager reached. When none is reached,
// why holds every address's reason, joined by "; ".
sp<ServiceManager> defaultServiceManager(std::string* why) {
    // Before any socket is opened: a socket given descriptor 1 or 2 would
    // receive what the process prints.
    ensureStandardDescriptors();
    std::vector<ManagerAddress> addresses;
    if (!resolveClientAddresses(&addresses, why)) return nullptr;
    std::string reasons;
    for (const ManagerAddress& address : addresses) {
        sp<ServiceManager> manager = connectServiceManager(address, why);
        if (manager != nullptr) return manager;
        // Each failed attempt overwrote why, so its reason is collected before the next address is
        // tried.
        reasons += (reasons.empty() ? "" : "; ") + *why;
    }
    *why = std::move(reasons);
    return nullptr;
}

// Does the same, and prints the reason as a diagnostic when no manager is reached.
sp<ServiceManager> defaultServiceManager() {
    std::string why;
    sp<ServiceManager> manager = defaultServiceManager(&why);
    if (manager == nullptr) printDiagnostic(why.data(), why.size());
    return manager;
}

// Keeps the manager's credentials for the serving loop, which attaches the connection with them
// later.
ManagerClient::ManagerClient(UniqueFd socket, Credentials manager, std::string address,
                             ClientTimeouts timeouts)
    : connection_(std::move(socket), true),
      manager_(manager),
      address_(std::move(address)),
      timeouts_(timeouts) {}

bool ManagerClient::awaitAdmission(std::string* why) {
    return isAdmitted(connection_, address_, why);
}

// Sends the frame, then reads frames until a Reply arrives, all before one deadline. Frames pushed
// in between are passed to acceptPush and do not extend the deadline.
Status ManagerClient::request(FrameType type, const Parcel& payload, Frame* reply) {
    if (!connection_.isOpen()) return STATUS_PEER_GONE;
    // What was printed before a request is out before it waits.
    flushTextOutputs();
    const Deadline deadline = std::chrono::steady_clock::now() + timeouts_.manager;
    connection_.queueFrame(type, {{payload.data(), payload.dataSize()}});
    Status status = connection_.sendQueuedBefore(deadline);
    while (status == STATUS_OK) {
        status = connection_.receiveFrameBefore(deadline, reply);
        if (status != STATUS_OK || reply->type == FrameType::Reply) break;
        status = acceptPush(*reply);
    }
    if (status == STATUS_OK) status = readReplyStatus(reply);
    // A timeout, a closed peer or a malformed frame ends the connection for good. Any other status
    // leaves the connection open.
    if (status == STATUS_TIMED_OUT || status == STATUS_PEER_GONE || status == STATUS_BAD_MESSAGE) {
        loseManager(status);
    }
    return status;
}

void ManagerClient::loseManager(Status why) {
    // A manager that stopped answering may answer late, and one that
    // answers out of format cannot be understood: neither is asked again.
    connection_.close();
    // Once the connection is closed, request returns STATUS_PEER_GONE at once. lost_ keeps the
    // sentence that explains the first loss.
    if (why == STATUS_TIMED_OUT) {
        lost_ = "no answer within " + describeWait(timeouts_.manager) + " from " + address_;
    } else if (why == STATUS_PEER_GONE) {
        lost_ = address_ + " closed the connection";
    } else {
        lost_ = address_ + " answered out of format";
    }
}

// A handed-over client waits in pending_ until serveTransactions adopts it. A lost handover is
// ignored, and only a malformed push fails the request.
Status ManagerClient::acceptPush(const Frame& frame) {
    HandedOverClient client;
    switch (takeHandedOverClient(frame, connection_, &client)) {
        case Handover::Taken:
            pending_.push_back(std::move(client));
            return STATUS_OK;
        case Handover::Lost:
            return STATUS_OK;
        case Handover::Malformed:
            break;
    }
    return STATUS_BAD_MESSAGE;
}

// At the cap, lets go of the first kept connection, in host-id order, whose only strong reference
// is the map's own.
void ManagerClient::keepConnection(int64_t hostId, const sp<ServiceConnection>& connection) {
    if (serviceConnections_.size() >= kMaxHeldConnections) {
        for (auto kept = serviceConnections_.begin(); kept != serviceConnections_.end(); ++kept) {
            if (kept->second->strongCount() == 1) {
                serviceConnections_.erase(kept);
                break;
            }
        }
    }
    // If every kept connection is still in use, the new one is not stored. It then serves only the
    // references made from it.
    if (serviceConnections_.size() < kMaxHeldConnections) serviceConnections_[hostId] = connection;
}

sp<IBinder> ManagerClient::lookUpService(const String16& name) {
    int64_t hostId;
    int32_t objectId;
    // The listing's object is as true as a lookup while its process is
    // still there; one that has gone may have passed the name on.
    if (takeListedObject(name, &hostId, &objectId)) {
        // The listing entry is consumed even when its connection is gone, so the next lookup
        // compares against the entry after it.
        auto kept = serviceConnections_.find(hostId);
        if (kept != serviceConnections_.end() && kept->second->isReachable()) {
            planListedQueries(*kept->second);
            return sp<IBinder>(new RemoteObject(kept->second, objectId, name, timeouts_));
        }
    }
    // A connection that failed is closed, and a lookup gets a new one; but
    // one to a process that left a call unanswered stays, so that the
    // lookup names it and the process is not asked again.
    for (auto kept = serviceConnections_.begin(); kept != serviceConnections_.end();) {
        const ServiceConnection& connection = *kept->second;
        kept = connection.connection.isOpen() || connection.unanswered
                   ? std::next(kept)
                   : serviceConnections_.erase(kept);
    }
    Parcel payload;
    payload.writeString16(name);
    // The request carries the name, the count of kept connections and each one's host id, in map
    // order. This lets the manager point at a connection this process already holds.
    payload.writeInt32(static_cast<int32_t>(serviceConnections_.size()));
    for (const auto& kept : serviceConnections_) payload.writeInt64(kept.first);
    Frame reply;
    if (request(FrameType::LookUp, payload, &reply) != STATUS_OK) return nullptr;
    Parcel found;
    // The reply's payload, after the status prefix, holds the host id and then the object id.
    found.setData(reply.payload.data() + kReplyPrefixSize, reply.payload.size() - kReplyPrefixSize);
    hostId = found.readInt64();
    objectId = found.readInt32();
    // A short or garbled answer makes the manager unusable from here on.
    if (found.isMalformed()) {
        loseManager(STATUS_BAD_MESSAGE);
        return nullptr;
    }

    // The manager attaches a connection exactly when the lookup did not name
    // the object's process.
    sp<ServiceConnection> connection;
    auto kept = serviceConnections_.find(hostId);
    if (kept != serviceConnections_.end()) {
        connection = kept->second;
    } else {
        // A host id that the request did not name comes with a fresh descriptor on the manager
        // connection. Without that descriptor the lookup fails.
        UniqueFd socket = connection_.takeDescriptor();
        if (!socket.valid()) return nullptr;
        connection = new ServiceConnection(std::move(socket));
        keepConnection(hostId, connection);
    }
    return sp<IBinder>(new RemoteObject(std::move(connection), objectId, name, timeouts_));
}

// Only the next unread listing entry is compared with the name. Lookups made in listing order
// avoid manager requests, and any other order falls back to the manager.
bool ManagerClient::takeListedObject(const String16& name, int64_t* hostId, int32_t* objectId) {
    if (listedLeft_ == 0) return false;
    // On a mismatch nextListed_ stays where it was, so the next call reads the same entry again.
    listed_.setDataPosition(nextListed_);
    const String16 listedName = listed_.readString16();
    *hostId = listed_.readInt64();
    *objectId = listed_.readInt32();
    if (listed_.isMalformed() || listedName != name) return false;
    nextListed_ = listed_.dataPosition();
    --listedLeft_;
    return true;
}

// Plans queries only for a connection with nothing planned or already sent ahead. It follows the
// nextOfHost_ chain from the entry just taken.
void ManagerClient::planListedQueries(ServiceConnection& connection) const {
    if (!connection.plannedQueries.empty() || !connection.queriesAhead.empty()) return;
    // The entry just taken, then the later ones of the same process.
    for (size_t at = listedObjects_.size() - listedLeft_ - 1; at != kNoEntry;
         at = nextOfHost_[at]) {
        connection.plannedQueries.push_back(listedObjects_[at]);
    }
}

// listedLeft_ is cleared first, so a listing that fails leaves no stale entries for lookups to
// match.
Vector<String16> ManagerClient::enumerateServices() {
    Vector<String16> names;
    listedLeft_ = 0;
    Frame reply;
    if (request(FrameType::Enumerate, Parcel(), &reply) != STATUS_OK) return names;
    // The listing is read where it arrived, and kept for the lookups of its
    // names: a long one is not copied again.
    listed_.setData(std::move(reply.payload));
    listed_.setDataPosition(kReplyPrefixSize);
    const int32_t count = listed_.readInt32();
    // Every entry takes at least sixteen bytes, which bounds what a count
    // can ask.
    if (count < 0 || static_cast<size_t>(count) > listed_.dataAvail() / 16) {
        loseManager(STATUS_BAD_MESSAGE);
        return names;
    }
    const size_t first = listed_.dataPosition();
    names.reserve(static_cast<size_t>(count));
    std::vector<int64_t> hosts(static_cast<size_t>(count));
    listedObjects_.assign(static_cast<size_t>(count), 0);
    // Stops at the first read past the end, and the check below then rejects the listing.
    for (size_t i = 0; i < hosts.size() && !listed_.isMalformed(); ++i) {
        names.add(listed_.readString16());
        hosts[i] = listed_.readInt64();
        listedObjects_[i] = listed_.readInt32();
    }
    // Bytes left after the last entry also count as out of format. The names read so far are
    // dropped, and listedLeft_ stays 0.
    if (listed_.isMalformed() || listed_.dataAvail() != 0) {
        loseManager(STATUS_BAD_MESSAGE);
        return Vector<String16>();
    }
    // Each entry's next one in the same process, for the queries a listing
    // sends ahead.
    nextOfHost_.assign(hosts.size(), kNoEntry);
    std::unordered_map<int64_t, size_t> later;
    // Walks backwards, so that `later` holds the nearest following index of each host. Example:
    // hosts {7, 9, 7, 7} give nextOfHost_ {2, none, 3, none}.
    for (size_t i = hosts.size(); i-- > 0;) {
        auto found = later.emplace(hosts[i], i);
        if (!found.second) {
            nextOfHost_[i] = found.first->second;
            found.first->second = i;
        }
    }
    // Only from here can lookups use the listing, starting at its first entry.
    nextListed_ = first;
    listedLeft_ = static_cast<size_t>(count);
    return names;
}

// Numbers objects from 1 in the order they are registered. A number is used up even when the
// manager refuses, and the object is kept for serving only once the manager accepts.
Status ManagerClient::registerService(const String16& name, const sp<LocalObject>& object) {
    if (object == nullptr) return STATUS_BAD_VALUE;
    const int32_t objectId = nextObjectId_++;
    Parcel payload;
    payload.writeInt32(objectId);
    payload.writeString16(name);
    Frame reply;
    const Status status = request(FrameType::Register, payload, &reply);
    if (status == STATUS_OK) objects_[objectId] = object;
    return status;
}

// Serves with the process's default serving limits.
Status ManagerClient::serveTransactions(int stopFd) {
    return serveTransactions(stopFd, serviceLimits());
}

Status ManagerClient::serveTransactions(int stopFd, const ServingLimits& limits) {
    if (!connection_.isOpen()) return STATUS_PEER_GONE;
    // The ServiceHost takes over the registered objects, and then the manager connection. Clients
    // handed over during earlier requests are adopted before serving starts.
    ServiceHost host(std::move(objects_), limits);
    if (!host.attachManager(std::move(connection_), manager_)) {
        // A failed attach that has no link status of its own is reported as an I/O error.
        return host.managerLink() == STATUS_OK ? STATUS_IO_ERROR : host.managerLink();
    }
    for (HandedOverClient& client : pending_) host.adoptClient(std::move(client));
    pending_.clear();
    return host.serve(stopFd);
}

}  // namespace parcall
