// SPDX-License-Identifier: Apache-2.0
// flood: keeps a manager, or the process behind a service, as busy as one
// user can, on as many connections as asked, for bench/fairness to time
// another user's calls beside it.
//
//   flood ADDRESS echo SERVICE CONNECTIONS SECONDS
//       looks SERVICE up once per connection and keeps transactions of
//       code 1 in flight on each, a window at a time
//   flood ADDRESS absent - CONNECTIONS SECONDS
//       keeps lookups of a name no one registers in flight on each of as
//       many manager connections
//
// Prints how many replies came back.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Parcel.h"
#include "platform/client/ManagerAddress.h"
#include "platform/wire/Connection.h"

using namespace parcall;

namespace {

// Requests in flight on one connection.
constexpr int kWindow = 32;

struct Flow {
    std::unique_ptr<Connection> connection;
    std::vector<uint8_t> request;  // one frame's payload
    FrameType type;
};

void sendRequests(Flow& flow, int count) {
    for (int i = 0; i < count; ++i) {
        flow.connection->queueFrame(flow.type, {{flow.request.data(), flow.request.size()}});
    }
    flow.connection->sendQueued();
}

std::vector<uint8_t> lookUpPayload(const char* name) {
    Parcel payload;
    payload.writeString16(String16(name));
    return std::vector<uint8_t>(payload.data(), payload.data() + payload.dataSize());
}

// A connection to `service`'s process and the object's number there.
bool connectToService(const ManagerAddress& address, const char* service, Flow* flow) {
    Connection manager(connectToManager(address), true);
    const std::vector<uint8_t> payload = lookUpPayload(service);
    manager.queueFrame(FrameType::LookUp, {{payload.data(), payload.size()}});
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Frame reply;
    if (manager.sendQueuedBefore(deadline) != STATUS_OK) return false;
    // A manager of another user first says that it serves this one.
    do {
        if (manager.receiveFrameBefore(deadline, &reply) != STATUS_OK) return false;
    } while (reply.type == FrameType::Admission);
    if (reply.payload.size() < 16 || loadWireWord(reply.payload.data()) != 0) return false;
    const uint32_t prefix[3] = {loadWireWord(reply.payload.data() + 12), 1, 0};
    flow->request.assign(reinterpret_cast<const uint8_t*>(prefix),
                         reinterpret_cast<const uint8_t*>(prefix) + sizeof prefix);
    flow->type = FrameType::Transaction;
    flow->connection = std::make_unique<Connection>(manager.takeDescriptor(), false);
    return flow->connection->isOpen();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: flood ADDRESS echo|absent SERVICE CONNECTIONS SECONDS\n", stderr);
        return 2;
    }
    ManagerAddress address;
    std::string why;
    if (!parseManagerAddress(argv[1], &address, &why)) {
        std::fprintf(stderr, "flood: %s\n", why.c_str());
        return 2;
    }
    const bool echo = std::strcmp(argv[2], "echo") == 0;
    const int connections = std::atoi(argv[4]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[5]));

    std::vector<Flow> flows(static_cast<size_t>(connections));
    for (Flow& flow : flows) {
        if (echo) {
            if (!connectToService(address, argv[3], &flow)) {
                std::fputs("flood: cannot reach the service\n", stderr);
                return 1;
            }
        } else {
            flow.connection = std::make_unique<Connection>(connectToManager(address), true);
            flow.request = lookUpPayload("no-such-service");
            flow.type = FrameType::LookUp;
        }
        sendRequests(flow, kWindow);
    }

    std::vector<pollfd> ready(flows.size());
    unsigned long replies = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (size_t i = 0; i < flows.size(); ++i) ready[i] = {flows[i].connection->fd(), POLLIN, 0};
        if (::poll(ready.data(), ready.size(), 100) <= 0) continue;
        for (size_t i = 0; i < flows.size(); ++i) {
            if ((ready[i].revents & POLLIN) == 0) continue;
            Flow& flow = flows[i];
            if (flow.connection->receiveAvailable() != Progress::Done) continue;
            int answered = 0;
            Frame frame;
            while (flow.connection->takeFrame(&frame) == Progress::Done) ++answered;
            replies += static_cast<unsigned long>(answered);
            sendRequests(flow, answered);
        }
    }
    std::printf("%lu replies\n", replies);
    return 0;
}
