// SPDX-License-Identifier: Apache-2.0
#include "tool/DescriptorQuery.h"

namespace parcall {

String16 queryInterfaceDescriptor(sp<IBinder> object) {
    if (object == nullptr) return String16();
    Parcel request;
    Parcel reply;
    if (object->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, 0) != STATUS_OK) {
        return String16();
    }
    return reply.readString16();
}

}  // namespace parcall
