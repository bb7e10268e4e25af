// SPDX-License-Identifier: Apache-2.0
#include "platform/LocalObject.h"

namespace parcall {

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
