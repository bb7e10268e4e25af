// The serving loop of a service process: one thread, one epoll set holding
// the manager connection, an optional stop descriptor and one connection per
// client reference. Each transaction is handled to its end before the next,
// and a client that does not read its replies is not read from until it does.
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "platform/ManagerClient.h"
#include "platform/Poller.h"

namespace parcall {
namespace {

constexpr uint64_t kManagerKey = 0;
constexpr uint64_t kStopKey = 1;

struct ClientConnection {
    ClientConnection(UniqueFd socket, sp<LocalObject> target)
        : connection(std::move(socket), false), object(std::move(target)) {}
    Connection connection;
    sp<LocalObject> object;
    // What the poller waits for on this client's socket.
    uint32_t interest = EPOLLIN;
};

// Runs one transaction frame and queues its reply.
void answerTransaction(ClientConnection& client, const Frame& frame) {
    Status status = STATUS_BAD_MESSAGE;
    Parcel reply;
    if (frame.type == FrameType::Transaction && frame.payload.size() >= kTransactionPrefixSize) {
        Parcel request;
        request.setData(frame.payload.data() + kTransactionPrefixSize,
                        frame.payload.size() - kTransactionPrefixSize);
        status = client.object->sendTransaction(loadWireWord(frame.payload.data()), request, &reply,
                                                loadWireWord(frame.payload.data() + 4));
    } else if (frame.type != FrameType::Transaction) {
        status = STATUS_UNKNOWN_CODE;
    }
    if (reply.dataSize() > kMaxFramePayload - kReplyPrefixSize) {
        status = STATUS_TOO_LARGE;
        reply.setData(nullptr, 0);
    }
    client.connection.queueFrame(FrameType::Reply,
                                 {{&status, sizeof status}, {reply.data(), reply.dataSize()}});
}

// Serves what a client has sent, as far as its replies can be written.
// False when the client is gone or broke the protocol.
bool serveClient(ClientConnection& client, uint32_t events) {
    Connection& connection = client.connection;
    if ((events & EPOLLOUT) != 0 && connection.sendQueued() == Progress::Closed) return false;
    Progress read = Progress::Pending;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !connection.hasQueuedOutput()) {
        read = connection.receiveAvailable();
        if (read == Progress::Violation) return false;
    }
    // Frames may also be waiting from an earlier read that stopped for output.
    Frame frame;
    Progress taken = Progress::Pending;
    while (!connection.hasQueuedOutput() &&
           (taken = connection.takeFrame(&frame)) == Progress::Done) {
        answerTransaction(client, frame);
        if (connection.sendQueued() == Progress::Closed) return false;
    }
    return taken != Progress::Violation && read != Progress::Closed;
}

// Each client reference is one descriptor here. Past this many, new ones are
// refused, so that descriptors never run out under the process's feet and
// a connection handed over by the manager is never lost in transit.
size_t clientLimit() {
    constexpr size_t kMostClients = 1024;
    constexpr size_t kReserved = 64;  // the process's own files, and headroom
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kMostClients;
    }
    return std::min<size_t>(kMostClients, limit.rlim_cur > 2 * kReserved
                                              ? static_cast<size_t>(limit.rlim_cur) - kReserved
                                              : kReserved);
}

}  // namespace

Status ManagerClient::serveTransactions(int stopFd) {
    Poller poller;
    if (!poller.valid() || !connection_.isOpen()) return STATUS_IO_ERROR;
    poller.add(connection_.fd(), EPOLLIN, kManagerKey);
    if (stopFd >= 0) poller.add(stopFd, EPOLLIN, kStopKey);

    const size_t maxClients = clientLimit();
    // Keyed by descriptor number, which is unique while the connection is open.
    std::unordered_map<uint64_t, std::unique_ptr<ClientConnection>> clients;
    auto adoptPending = [&] {
        for (PendingConnection& pending : pending_) {
            auto object = objects_.find(pending.objectId);
            // Closing the socket tells the client: an unknown object, or more
            // clients than this process can keep descriptors for.
            if (object == objects_.end() || clients.size() >= maxClients) continue;
            const uint64_t key = static_cast<uint64_t>(pending.socket.get()) + 2;
            auto client =
                std::make_unique<ClientConnection>(std::move(pending.socket), object->second);
            poller.add(client->connection.fd(), EPOLLIN, key);
            clients[key] = std::move(client);
        }
        pending_.clear();
    };

    for (;;) {
        adoptPending();
        for (const epoll_event& event : poller.wait(-1)) {
            // Copied out: epoll_event is packed, and a reference to its field
            // would be misaligned.
            const uint64_t key = event.data.u64;
            if (key == kStopKey) return STATUS_OK;
            if (key == kManagerKey) {
                Progress read = connection_.receiveAvailable();
                Frame frame;
                while (read != Progress::Violation &&
                       connection_.takeFrame(&frame) == Progress::Done) {
                    if (acceptPush(frame) != STATUS_OK) read = Progress::Violation;
                }
                if (read == Progress::Violation) return STATUS_BAD_MESSAGE;
                if (read == Progress::Closed) return STATUS_PEER_GONE;
                continue;
            }
            auto found = clients.find(key);
            if (found == clients.end()) continue;
            ClientConnection& client = *found->second;
            if (!serveClient(client, event.events)) {
                poller.remove(client.connection.fd());
                clients.erase(found);
                continue;
            }
            // Wait for room to write while replies are queued, else for input;
            // mostly that is what the poller already waits for.
            const uint32_t interest = client.connection.hasQueuedOutput() ? EPOLLOUT : EPOLLIN;
            if (interest != client.interest) {
                poller.modify(client.connection.fd(), interest, found->first);
                client.interest = interest;
            }
        }
    }
}

}  // namespace parcall
