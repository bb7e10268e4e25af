// SPDX-License-Identifier: Apache-2.0
// The serving side of every object, and the descriptor query every
// reference can make.
#include "platform/LocalObject.h"

namespace parcall {

Status IBinder::queryDescriptor(String16* descriptor) {
    Parcel reply;
    const Status status = sendTransaction(DESCRIPTOR_QUERY_CODE, Parcel(), &reply);
    if (status != STATUS_OK) return status;
    String16 answer = reply.readString16();
    if (reply.isMalformed()) return STATUS_BAD_MESSAGE;
    *descriptor = std::move(answer);
    return STATUS_OK;
}

Status LocalObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags) {
    // Called in-process as well, with whatever the caller's reply held.
    Parcel discarded;
    if (reply == nullptr) reply = &discarded;
    reply->clear();
    if (code == DESCRIPTOR_QUERY_CODE) return answerDescriptorQuery(reply);
    return handleTransaction(code, data, reply, flags);
}

Status LocalObject::handleTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) {
    return STATUS_UNKNOWN_CODE;
}

Status LocalObject::answerDescriptorQuery(Parcel* reply) {
    return reply->writeString16(descriptor_);
}

}  // namespace parcall
