// SPDX-License-Identifier: Apache-2.0
// A connection to the manager driven by hand, for tests that send frames
// byte by byte, well-formed or not, and read the replies as they come.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ManagerConnections.h"
#include "WireBytes.h"
#include "platform/wire/Connection.h"
#include "platform/wire/Credentials.h"

namespace testsupport {

class RawPeer {
  public:
    explicit RawPeer(const std::string& address) : socket_(openManagerSocket(address)) {
        takeAdmission();
    }

    bool connected() const { return socket_.valid(); }
    int fd() const { return socket_.get(); }

    // Sends all of `bytes`, the first with `passed` attached as SCM_RIGHTS
    // when it is a descriptor. False once the manager has closed, or takes
    // nothing for five seconds.
    bool send(const std::vector<uint8_t>& bytes, int passed = -1) {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = parcall::sendWithDescriptor(
                socket_.get(), bytes.data() + sent, bytes.size() - sent, sent == 0 ? passed : -1);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            pollfd room{socket_.get(), POLLOUT, 0};
            if (::poll(&room, 1, 5000) <= 0) return false;
        }
        return true;
    }

    bool sendFrame(uint32_t type, const std::vector<uint8_t>& payload, int passed = -1) {
        return send(frameBytes(type, payload, static_cast<uint32_t>(payload.size())), passed);
    }

    // The status of the next reply; `attached` receives a handed-over socket
    // and `reply` the whole frame. STATUS_PEER_GONE when the manager closed
    // the connection instead.
    parcall::Status receiveReplyStatus(parcall::UniqueFd* attached = nullptr,
                                       parcall::Frame* reply = nullptr) {
        parcall::Connection connection(parcall::UniqueFd(::dup(socket_.get())), true);
        parcall::Frame frame;
        const parcall::Status status = connection.receiveFrameBefore(
            std::chrono::steady_clock::now() + std::chrono::seconds(5), &frame);
        if (status != parcall::STATUS_OK) return status;
        if (attached != nullptr) *attached = connection.takeDescriptor();
        const parcall::Status replied = replyStatus(frame);
        if (reply != nullptr) *reply = std::move(frame);
        return replied;
    }

    // What a lookup found: the object's process and its id there, and the
    // connection handed over with it, if any.
    struct Found {
        bool ok = false;
        int64_t hostId = 0;
        int32_t objectId = 0;
        parcall::UniqueFd connection;
    };

    // Looks `name` up naming the connections of `held` as kept, or, without
    // them, ending the request after the name.
    Found lookUp(const parcall::String16& name, const std::vector<int64_t>* held = nullptr) {
        parcall::Parcel payload;
        payload.writeString16(name);
        if (held != nullptr) {
            payload.writeInt32(static_cast<int32_t>(held->size()));
            for (int64_t hostId : *held) payload.writeInt64(hostId);
        }
        Found found;
        parcall::Frame reply;
        if (!sendFrame(static_cast<uint32_t>(parcall::FrameType::LookUp), parcelBytes(payload)) ||
            receiveReplyStatus(&found.connection, &reply) != parcall::STATUS_OK) {
            return found;
        }
        const parcall::Parcel values = replyValues(reply);
        found.hostId = values.readInt64();
        found.objectId = values.readInt32();
        found.ok = !values.isMalformed() && values.dataAvail() == 0;
        return found;
    }

    // True when the manager closes this connection within a few seconds.
    bool closedByManager() {
        char byte;
        pollfd readable{socket_.get(), POLLIN, 0};
        if (::poll(&readable, 1, 5000) <= 0) return false;
        return ::recv(socket_.get(), &byte, 1, 0) == 0 || errno == ECONNRESET;
    }

  private:
    // A manager of another user says first whether it serves this one; the
    // frames a test sends come after that.
    void takeAdmission() {
        parcall::Credentials manager;
        if (!socket_.valid() || !parcall::peerCredentials(socket_.get(), &manager) ||
            manager.uid == ::geteuid()) {
            return;
        }
        parcall::Frame admission;
        parcall::Connection(parcall::UniqueFd(::dup(socket_.get())), false)
            .receiveFrameBefore(std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                &admission);
    }

    parcall::UniqueFd socket_;
};

}  // namespace testsupport
