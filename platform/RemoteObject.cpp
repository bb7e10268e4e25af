#include "platform/RemoteObject.h"

namespace parcall {
RemoteObject::RemoteObject(sp<ServiceConnection> connection, int32_t objectId,
                           TransactionTimeouts timeouts)
    : shared_(std::move(connection)), objectId_(objectId), timeouts_(timeouts) {}

Status RemoteObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags) {
    Parcel discarded;
    if (reply == nullptr) reply = &discarded;
    reply->clear();
    const Status status = exchange(code, data, reply, flags);
    if (status != STATUS_OK) reply->setTransactionError(status);
    return status;
}

Status RemoteObject::exchange(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    Connection& connection = shared_->connection;
    if (!connection.isOpen()) return STATUS_PEER_GONE;
    if (data.dataSize() > kMaxFramePayload - kTransactionPrefixSize) return STATUS_TOO_LARGE;

    const auto timeout =
        code == DESCRIPTOR_QUERY_CODE ? timeouts_.descriptorQuery : timeouts_.other;
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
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
    return static_cast<Status>(loadWireWord(answer.payload.data()));
}

}  // namespace parcall
