// SPDX-License-Identifier: Apache-2.0
#include "platform/client/RemoteObject.h"

#include <poll.h>

#include "platform/TextOutput.h"
#include "platform/values/PrintableText.h"

namespace parcall {

// Sends calls from a reference to an object in another process over the connection that every
// reference into that process shares, and tells failures on standard error. sendTransaction wraps
// exchange, which checks the connection and size, flushes pending text output, has queueCall put
// the request on the connection, and waits for one reply frame before a deadline that waitFor
// picks by code. queueCall either takes a descriptor query a listing already sent ahead, or first
// reads and drops the replies still on their way, then tops up the queries sent ahead from
// plannedQueries. Any failure closes the shared connection and empties both query queues, so later
// calls on any reference into that process fail at once.
void reportAboutService(const String16& name, const std::string& what) {
    const std::string line = printableText(name, BeyondAscii::Utf8) + " " + what;
    printDiagnostic(line.data(), line.size());
}

bool ServiceConnection::isReachable() {
    if (!connection.isOpen()) return false;
    pollfd hangUp{connection.fd(), POLLRDHUP, 0};
    // A zero timeout only looks: no event at all, or readable data without hang-up or error,
    // counts as reachable; only a hang-up or error closes the connection.
    if (::poll(&hangUp, 1, 0) == 0 || (hangUp.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
        return true;
    }
    close();
    return false;
}

void ServiceConnection::close() {
    connection.close();
    plannedQueries.clear();
    queriesAhead.clear();
}

RemoteObject::RemoteObject(sp<ServiceConnection> connection, int32_t objectId, String16 name,
                           ClientTimeouts timeouts)
    : shared_(std::move(connection)),
      objectId_(objectId),
      name_(std::move(name)),
      timeouts_(timeouts) {}

Status RemoteObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags) {
    Parcel discarded;
    if (reply == nullptr) reply = &discarded;
    reply->clear();
    const bool askedBefore = shared_->unanswered;
    // A process that timed out once gets no further frame: the call fails with STATUS_TIMED_OUT
    // without going out.
    const Status status = askedBefore ? STATUS_TIMED_OUT : exchange(code, data, reply, flags);
    // The error is recorded in the reply as well, so a caller that only reads the reply still sees
    // it.
    if (status != STATUS_OK) reply->setTransactionError(status);
    if (status == STATUS_TIMED_OUT || status == STATUS_PEER_GONE) {
        reportAboutService(name_, askedBefore ? "was not asked: its process did not answer in time"
                                  : status == STATUS_PEER_GONE
                                      ? "went away"
                                      : "did not answer within " + describeWait(waitFor(code)));
    }
    return status;
}

std::chrono::milliseconds RemoteObject::waitFor(uint32_t code) const {
    return code == DESCRIPTOR_QUERY_CODE ? timeouts_.descriptorQuery : timeouts_.transaction;
}

Status RemoteObject::exchange(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    Connection& connection = shared_->connection;
    if (!connection.isOpen()) return STATUS_PEER_GONE;
    // The request and its transaction prefix (object id, code, flags) must fit in one frame.
    if (data.dataSize() > kMaxFramePayload - kTransactionPrefixSize) return STATUS_TOO_LARGE;

    // A line begun before a call is on the screen before the call goes out,
    // and while its reply is awaited; a reply that came with earlier ones
    // is not awaited, and the lines go out together.
    if (!isSentAhead(code, data, flags)) flushTextOutputs();
    // One deadline covers queuing, including dropping replies sent ahead, as well as sending and
    // receiving.
    const Deadline deadline = std::chrono::steady_clock::now() + waitFor(code);
    Frame answer;
    Status status = queueCall(code, data, flags, deadline);
    if (status == STATUS_OK) status = connection.sendQueuedBefore(deadline);
    // Output is flushed only when the reply has not already arrived; one that came buffered with
    // earlier replies is read without waiting.
    if (status == STATUS_OK && !connection.hasWholeFrame()) flushTextOutputs();
    if (status == STATUS_OK) status = connection.receiveFrameBefore(deadline, &answer);
    // A process answers each request once, in order; one that has sent
    // more replies than it was asked for cannot be read any further.
    if (status == STATUS_OK &&
        (answer.type != FrameType::Reply || answer.payload.size() < kReplyPrefixSize ||
         connection.holdsMoreFramesThan(shared_->queriesAhead.size()))) {
        // Frames still held may only be the replies to queries sent ahead; any beyond those count
        // is an extra reply that makes the stream unreadable.
        status = STATUS_BAD_MESSAGE;
    }
    if (status != STATUS_OK) {
        shared_->close();
        // Only a timeout marks the process; after another failure the closed connection makes
        // later calls fail with STATUS_PEER_GONE.
        shared_->unanswered = status == STATUS_TIMED_OUT;
        return status;
    }
    // The first wire word of the payload is the object's status; the rest is the reply.
    reply->setData(answer.payload.data() + kReplyPrefixSize,
                   answer.payload.size() - kReplyPrefixSize);
    return static_cast<Status>(loadWireWord(answer.payload.data()));
}

bool RemoteObject::isNextOf(const std::deque<int32_t>& queries, uint32_t code, const Parcel& data,
                            uint32_t flags) const {
    // Only an empty descriptor query with no flags matches, which is exactly what queueCall sends
    // ahead.
    return code == DESCRIPTOR_QUERY_CODE && data.dataSize() == 0 && flags == 0 &&
           !queries.empty() && queries.front() == objectId_;
}

bool RemoteObject::isSentAhead(uint32_t code, const Parcel& data, uint32_t flags) const {
    return isNextOf(shared_->queriesAhead, code, data, flags);
}

Status RemoteObject::queueCall(uint32_t code, const Parcel& data, uint32_t flags,
                               Deadline deadline) {
    ServiceConnection& shared = *shared_;
    if (isSentAhead(code, data, flags)) {
        shared.queriesAhead.pop_front();
    } else {
        // A call the listing did not foresee: the replies on their way are
        // read and dropped, so that this one's is the next to come.
        for (; !shared.queriesAhead.empty(); shared.queriesAhead.pop_front()) {
            Frame dropped;
            const Status status = shared.connection.receiveFrameBefore(deadline, &dropped);
            if (status != STATUS_OK) return status;
        }
        // A call that is the plan's next keeps the plan in step; any other call drops the plan.
        if (isNextOf(shared.plannedQueries, code, data, flags)) {
            shared.plannedQueries.pop_front();
        } else {
            shared.plannedQueries.clear();
        }
        const uint32_t prefix[3] = {static_cast<uint32_t>(objectId_), code, flags};
        shared.connection.queueFrame(FrameType::Transaction,
                                     {{prefix, sizeof prefix}, {data.data(), data.dataSize()}});
    }
    // Topped up by halves, so that a send carries many queries, not one.
    if (shared.queriesAhead.size() > kQueriesAhead / 2) return STATUS_OK;
    // With kQueriesAhead 64, nothing is added while 33 or more are ahead; at 32 ahead, up to 32
    // planned queries are queued in one go.
    while (shared.queriesAhead.size() < kQueriesAhead && !shared.plannedQueries.empty()) {
        const int32_t next = shared.plannedQueries.front();
        const uint32_t prefix[3] = {static_cast<uint32_t>(next), DESCRIPTOR_QUERY_CODE, 0};
        shared.connection.queueFrame(FrameType::Transaction, {{prefix, sizeof prefix}});
        shared.queriesAhead.push_back(next);
        shared.plannedQueries.pop_front();
    }
    return STATUS_OK;
}

}  // namespace parcall
