// The serving loop of a service process: one thread, one epoll set holding
// the manager connection, an optional stop descriptor and one connection per
// client process, on which each transaction names the object it is for. Each
// transaction is handled to its end before the next, and a client that does
// not read its replies is not read from until it does.
//
// Any object this process registered may be named on any of its client
// connections: a lookup of its name would give the same reach.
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

using Objects = ManagerClient::Objects;

struct ClientConnection {
    explicit ClientConnection(UniqueFd socket) : connection(std::move(socket), false) {}
    Connection connection;
    // What the poller waits for on this client's socket.
    uint32_t interest = EPOLLIN;
};

// Runs one transaction frame on the object it names and queues its reply.
void answerTransaction(const Objects& objects, Connection& connection, const Frame& frame) {
    Status status = STATUS_BAD_MESSAGE;
    Parcel reply;
    if (frame.type != FrameType::Transaction) {
        status = STATUS_UNKNOWN_CODE;
    } else if (frame.payload.size() >= kTransactionPrefixSize) {
        const uint8_t* prefix = frame.payload.data();
        const auto object = objects.find(static_cast<int32_t>(loadWireWord(prefix)));
        if (object == objects.end()) {
            status = STATUS_NOT_FOUND;
        } else {
            Parcel request;
            request.setData(prefix + kTransactionPrefixSize,
                            frame.payload.size() - kTransactionPrefixSize);
            status = object->second->sendTransaction(loadWireWord(prefix + 4), request, &reply,
                                                     loadWireWord(prefix + 8));
        }
    }
    if (reply.dataSize() > kMaxFramePayload - kReplyPrefixSize) {
        status = STATUS_TOO_LARGE;
        reply.setData(nullptr, 0);
    }
    connection.queueFrame(FrameType::Reply,
                          {{&status, sizeof status}, {reply.data(), reply.dataSize()}});
}

// Serves what a client has sent, as far as its replies can be written.
// False when the client is gone or broke the protocol.
bool serveClient(const Objects& objects, ClientConnection& client, uint32_t events) {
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
        answerTransaction(objects, connection, frame);
        if (connection.sendQueued() == Progress::Closed) return false;
    }
    return taken != Progress::Violation && read != Progress::Closed;
}

// Each client process is one descriptor here. Past this many, new ones are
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
        for (UniqueFd& socket : pending_) {
            // Closing the socket tells the client: more clients than this
            // process can keep descriptors for.
            if (clients.size() >= maxClients) continue;
            const uint64_t key = static_cast<uint64_t>(socket.get()) + 2;
            auto client = std::make_unique<ClientConnection>(std::move(socket));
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
            if (!serveClient(objects_, client, event.events)) {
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
