// SPDX-License-Identifier: Apache-2.0
#include "platform/client/ManagerClient.h"

#include <unistd.h>

#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/TextOutput.h"
#include "platform/client/RemoteObject.h"
#include "platform/process/StandardDescriptors.h"
#include "platform/process/StopSignals.h"
#include "platform/service/ServiceHost.h"

namespace parcall {
namespace {

Status readReplyStatus(Frame* reply) {
    if (reply->payload.size() < kReplyPrefixSize) return STATUS_BAD_MESSAGE;
    return static_cast<Status>(loadWireWord(reply->payload.data()));
}

// A manager of another user says first whether it serves this one.
bool isAdmitted(Connection& connection, const std::string& address, std::string* why) {
    Frame verdict;
    Status status = connection.receiveFrameBefore(
        std::chrono::steady_clock::now() + clientTimeouts().manager, &verdict);
    if (status == STATUS_OK &&
        (verdict.type != FrameType::Admission || verdict.payload.size() != 4)) {
        status = STATUS_BAD_MESSAGE;
    }
    if (status == STATUS_OK) status = static_cast<Status>(loadWireWord(verdict.payload.data()));
    if (status == STATUS_OK) return true;
    const std::string uid = std::to_string(::geteuid());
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

sp<ServiceManager> connectServiceManager(const ManagerAddress& address, std::string* why) {
    Credentials manager;
    UniqueFd socket = connectTrustedManager(address, &manager, why);
    if (!socket.valid()) return nullptr;
    sp<ManagerClient> client = new ManagerClient(std::move(socket), manager, address);
    if (manager.uid != ::geteuid() && !client->awaitAdmission(why)) return nullptr;
    return client;
}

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
        reasons += (reasons.empty() ? "" : "; ") + *why;
    }
    *why = std::move(reasons);
    return nullptr;
}

sp<ServiceManager> defaultServiceManager() {
    std::string why;
    sp<ServiceManager> manager = defaultServiceManager(&why);
    if (manager == nullptr) printDiagnostic(why.data(), why.size());
    return manager;
}

struct ServiceSide {
    ServiceHost::Objects objects;
    std::vector<Registration> registered;
    int32_t nextObjectId = 1;
    std::vector<HandedOverClient> pending;
    std::unique_ptr<ServiceHost> host;
    Status startStatus = STATUS_OK;  // why serving could not begin
};

ManagerClient::ManagerClient(UniqueFd socket, Credentials manager, ManagerAddress address,
                             ClientTimeouts timeouts)
    : connection_(std::move(socket), true),
      manager_(manager),
      address_(std::move(address)),
      timeouts_(timeouts) {}

ManagerClient::~ManagerClient() = default;

bool ManagerClient::awaitAdmission(std::string* why) {
    return isAdmitted(connection_, address_.text, why);
}

Status ManagerClient::request(FrameType type, const Parcel& payload, Frame* reply) {
    if (!connection_.isOpen()) reconnect();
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
    if (status == STATUS_TIMED_OUT || status == STATUS_PEER_GONE || status == STATUS_BAD_MESSAGE) {
        loseManager(status);
    }
    return status;
}

void ManagerClient::loseManager(Status why) {
    // A manager that stopped answering may answer late, and one that
    // answers out of format cannot be understood: neither is asked again.
    connection_.close();
    if (why == STATUS_TIMED_OUT) {
        lost_ = "no answer within " + describeWait(timeouts_.manager) + " from " + address_.text;
    } else if (why == STATUS_PEER_GONE) {
        lost_ = address_.text + " closed the connection";
    } else {
        lost_ = address_.text + " answered out of format";
    }
}

void ManagerClient::reconnect() {
    const bool serving = service_ != nullptr && service_->host != nullptr;
    // Before serving, a service's registrations were made with the lost
    // manager, and only serving registers them again.
    if (!serving && service_ != nullptr && !service_->registered.empty()) return;
    // A lost manager is sought again only by a process that rejoins; the
    // lookups of a serving process get their connection on first use.
    if (!lost_.empty() && onLoss_ != ManagerLoss::Rejoin) return;
    Credentials manager;
    UniqueFd socket = connectTrustedManager(address_, &manager, &lost_);
    if (!socket.valid()) return;
    connection_ = Connection(std::move(socket), true);
    if (manager.uid != ::geteuid() && !awaitAdmission(&lost_)) {
        connection_.close();
        return;
    }
    if (!serving) manager_ = manager;
    lost_.clear();
    // Host ids are a manager's own numbers: another one may give the same
    // to another process. References taken keep their connections; new
    // lookups ask afresh.
    serviceConnections_.clear();
    listedLeft_ = 0;
}

Status ManagerClient::acceptPush(const Frame& frame) {
    HandedOverClient client;
    bool lost = false;
    UniqueFd socket = connection_.takeDescriptor(&lost);
    switch (takeHandedOverClient(frame, std::move(socket), lost, &client)) {
        case Handover::Taken:
            serviceSide().pending.push_back(std::move(client));
            return STATUS_OK;
        case Handover::Lost:
            return STATUS_OK;
        case Handover::Malformed:
            break;
    }
    return STATUS_BAD_MESSAGE;
}

void ManagerClient::keepConnection(int64_t hostId, const sp<ServiceConnection>& connection) {
    if (serviceConnections_.size() >= kMaxHeldConnections) {
        for (auto kept = serviceConnections_.begin(); kept != serviceConnections_.end(); ++kept) {
            if (kept->second->strongCount() == 1) {
                serviceConnections_.erase(kept);
                break;
            }
        }
    }
    if (serviceConnections_.size() < kMaxHeldConnections) serviceConnections_[hostId] = connection;
}

sp<IBinder> ManagerClient::lookUpService(const String16& name) {
    // No such name is ever registered, and one this long would not fit a
    // request the manager reads: it is not found, without asking.
    if (!isWithinNameRules(name.view())) return nullptr;
    int64_t hostId;
    int32_t objectId;
    // The listing's object is as true as a lookup while its process is
    // still there; one that has gone may have passed the name on.
    if (takeListedObject(name, &hostId, &objectId)) {
        auto kept = serviceConnections_.find(hostId);
        if (kept != serviceConnections_.end() && kept->second->isReachable()) {
            planListedQueries(*kept->second);
            return sp<IBinder>(new RemoteObject(kept->second, objectId, name, timeouts_));
        }
    }
    // Before the lookup names the host ids it knows: a manager reached
    // again forgets them.
    if (!connection_.isOpen()) reconnect();
    if (!connection_.isOpen()) return nullptr;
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
    payload.writeInt32(static_cast<int32_t>(serviceConnections_.size()));
    for (const auto& kept : serviceConnections_) payload.writeInt64(kept.first);
    Frame reply;
    const Status status = request(FrameType::LookUp, payload, &reply);
    if (status == STATUS_LIMIT_REACHED) {
        // The service's process is not taking the connections made for it.
        reportAboutService(name, "did not accept the connection: too many wait for it");
    }
    if (status != STATUS_OK) return nullptr;
    Parcel found;
    found.setData(reply.payload.data() + kReplyPrefixSize, reply.payload.size() - kReplyPrefixSize);
    hostId = found.readInt64();
    objectId = found.readInt32();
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
        UniqueFd socket = connection_.takeDescriptor();
        if (!socket.valid()) return nullptr;
        connection = new ServiceConnection(std::move(socket));
        keepConnection(hostId, connection);
    }
    return sp<IBinder>(new RemoteObject(std::move(connection), objectId, name, timeouts_));
}

bool ManagerClient::takeListedObject(const String16& name, int64_t* hostId, int32_t* objectId) {
    if (listedLeft_ == 0) return false;
    listed_.setDataPosition(nextListed_);
    const String16 listedName = listed_.readString16();
    *hostId = listed_.readInt64();
    *objectId = listed_.readInt32();
    if (listed_.isMalformed() || listedName != name) return false;
    nextListed_ = listed_.dataPosition();
    --listedLeft_;
    return true;
}

void ManagerClient::planListedQueries(ServiceConnection& connection) const {
    if (!connection.plannedQueries.empty() || !connection.queriesAhead.empty()) return;
    // The entry just taken, then the later ones of the same process.
    for (size_t at = listedObjects_.size() - listedLeft_ - 1; at != kNoEntry;
         at = nextOfHost_[at]) {
        connection.plannedQueries.push_back(listedObjects_[at]);
    }
}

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
    for (size_t i = 0; i < hosts.size() && !listed_.isMalformed(); ++i) {
        names.add(listed_.readString16());
        hosts[i] = listed_.readInt64();
        listedObjects_[i] = listed_.readInt32();
    }
    if (listed_.isMalformed() || listed_.dataAvail() != 0) {
        loseManager(STATUS_BAD_MESSAGE);
        return Vector<String16>();
    }
    // Each entry's next one in the same process, for the queries a listing
    // sends ahead.
    nextOfHost_.assign(hosts.size(), kNoEntry);
    std::unordered_map<int64_t, size_t> later;
    for (size_t i = hosts.size(); i-- > 0;) {
        auto found = later.emplace(hosts[i], i);
        if (!found.second) {
            nextOfHost_[i] = found.first->second;
            found.first->second = i;
        }
    }
    nextListed_ = first;
    listedLeft_ = static_cast<size_t>(count);
    return names;
}

Status ManagerClient::registerService(const String16& name, const sp<LocalObject>& object) {
    if (object == nullptr) return STATUS_BAD_VALUE;
    // The connection that registers is the one that serves.
    ServiceSide& side = serviceSide();
    if (side.host != nullptr) return STATUS_UNSUPPORTED;
    const int32_t objectId = side.nextObjectId++;
    const Parcel payload = registrationRequest({name, objectId});
    Frame reply;
    const Status status = request(FrameType::Register, payload, &reply);
    if (status == STATUS_OK) {
        side.objects[objectId] = object;
        side.registered.push_back({name, objectId});
    }
    return status;
}

Status ManagerClient::serveTransactions(int stopFd) {
    return serveTransactions(stopFd, serviceLimits());
}

Status ManagerClient::serveTransactions(int stopFd, const ServingLimits& limits) {
    const Status started = startServing(limits);
    if (started != STATUS_OK) return started;
    const DefaultStopSignals stopSignals;
    ServiceHost& host = *service_->host;
    if (stopSignals.descriptor() >= 0 && !host.alsoStopOn(stopSignals.descriptor())) {
        return STATUS_IO_ERROR;
    }
    return host.serve(stopFd);
}

int ManagerClient::servingDescriptor() {
    return startServing(serviceLimits()) == STATUS_OK ? service_->host->readyDescriptor() : -1;
}

Status ManagerClient::serveReady() {
    const Status started = startServing(serviceLimits());
    return started == STATUS_OK ? service_->host->serveWaiting() : started;
}

Status ManagerClient::startServing(const ServingLimits& limits) {
    ServiceSide& side = serviceSide();
    if (side.host != nullptr) return side.startStatus;
    const bool rejoins = onLoss_ == ManagerLoss::Rejoin;
    if (!connection_.isOpen() && !rejoins) return STATUS_PEER_GONE;
    side.host = std::make_unique<ServiceHost>(std::move(side.objects), limits);
    ServiceHost& host = *side.host;
    if (rejoins) host.rejoinWhenLost(ManagerRejoin(address_, side.registered));
    // A rejoining host that lost its manager on the way seeks it as it serves.
    if (connection_.isOpen() && !host.attachManager(std::move(connection_), manager_) &&
        (!rejoins || host.managerLink() == STATUS_OK)) {
        side.startStatus = host.managerLink() == STATUS_OK ? STATUS_IO_ERROR : host.managerLink();
        return side.startStatus;
    }
    connection_.close();
    for (HandedOverClient& client : side.pending) host.adoptClient(std::move(client));
    side.pending.clear();
    return STATUS_OK;
}

ServiceSide& ManagerClient::serviceSide() {
    if (service_ == nullptr) service_ = std::make_unique<ServiceSide>();
    return *service_;
}

}  // namespace parcall
