// SPDX-License-Identifier: Apache-2.0
#include "platform/RemoteObject.h"

#include <errno.h>

#include "platform/TextOutput.h"

namespace parcall {

// Turns control bytes and DEL into '?' before a name is printed. Bytes of 0x80 and above, which
// UTF-8 uses for multibyte characters, are kept.
std::string printableName(const String16& name) {
    std::string text = name.toUtf8();
    for (char& byte : text) {
        if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F) byte = '?';
    }
    return text;
}

// Writes one line, prefixed with the program's short name, as a single print.
void reportAboutService(const String16& name, const std::string& what) {
    const std::string line =
        std::string(program_invocation_short_name) + ": " + printableName(name) + " " + what + "\n";
    aerr.print(line.data(), line.size());
}

RemoteObject::RemoteObject(sp<ServiceConnection> connection, int32_t objectId, String16 name,
                           ClientTimeouts timeouts)
    : shared_(std::move(connection)),
      objectId_(objectId),
      name_(std::move(name)),
      timeouts_(timeouts) {}

// The reply is cleared first, and on failure it records the status as its transaction error. Only
// a timeout or a lost peer is also reported on aerr.
Status RemoteObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags) {
    Parcel discarded;
    if (reply == nullptr) reply = &discarded;
    reply->clear();
    const Status status = exchange(code, data, reply, flags);
    if (status != STATUS_OK) reply->setTransactionError(status);
    if (status == STATUS_TIMED_OUT || status == STATUS_PEER_GONE) {
        reportAboutService(name_, status == STATUS_PEER_GONE
                                      ? "went away"
                                      : "did not answer within " + describeWait(waitFor(code)));
    }
    return status;
}

std::chrono::milliseconds RemoteObject::waitFor(uint32_t code) const {
    return code == DESCRIPTOR_QUERY_CODE ? timeouts_.descriptorQuery : timeouts_.transaction;
}

// Sends one Transaction frame, prefixed with the object id, code and flags, and waits for its
// Reply. A transport failure closes the shared connection, and every RemoteObject on it then gets
// STATUS_PEER_GONE.
Status RemoteObject::exchange(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    Connection& connection = shared_->connection;
    if (!connection.isOpen()) return STATUS_PEER_GONE;
    // An oversized request is refused before anything is sent, so the connection stays open.
    if (data.dataSize() > kMaxFramePayload - kTransactionPrefixSize) return STATUS_TOO_LARGE;

    // A line begun before a call is on the screen before the call goes out,
    // and while it waits.
    flushTextOutputs();
    const Deadline deadline = std::chrono::steady_clock::now() + waitFor(code);
    const uint32_t prefix[3] = {static_cast<uint32_t>(objectId_), code, flags};
    connection.queueFrame(FrameType::Transaction,
                          {{prefix, sizeof prefix}, {data.data(), data.dataSize()}});
    Frame answer;
    Status status = connection.sendQueuedBefore(deadline);
    if (status == STATUS_OK) status = connection.receiveFrameBefore(deadline, &answer);
    if (status == STATUS_OK &&
        (answer.type != FrameType::Reply || answer.payload.size() < kReplyPrefixSize)) {
        status = STATUS_BAD_MESSAGE;
    }
    if (status != STATUS_OK) {
        connection.close();
        return status;
    }
    reply->setData(answer.payload.data() + kReplyPrefixSize,
                   answer.payload.size() - kReplyPrefixSize);
    // The status is the object's own, taken from the reply's first word. The bytes after it are
    // the reply data.
    return static_cast<Status>(loadWireWord(answer.payload.data()));
}

}  // namespace parcall
