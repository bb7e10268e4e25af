// SPDX-License-Identifier: Apache-2.0
// IBinder: an object that answers transactions, wherever it lives.
//
// A reference obtained from the service manager stands for an object in
// another process and each transaction on it is one round trip to that
// process; a LocalObject is the same interface served in this process.
// Objects are shared by sp<> references and live while one names them; a
// reference is for one thread at a time.
//
//   String16 descriptor;
//   if (object->queryDescriptor(&descriptor) == STATUS_OK) aout << descriptor << '\n';
#pragma once

#include <cstdint>

#include "platform/Parcel.h"
#include "platform/RefBase.h"
#include "platform/Status.h"
#include "platform/String16.h"

namespace parcall {

// Every object answers this code, with an empty request, by status 0 and a
// reply whose first value is its interface descriptor as a String16. The
// four bytes spell "_NTF".
constexpr uint32_t DESCRIPTOR_QUERY_CODE = 0x5F4E5446;

class IBinder : public RefBase {
  public:
    // Sends `data` with `code` and waits for the reply, which replaces what
    // `reply` held (`reply` may be null when no reply is wanted). Returns the
    // object's status, or a platform status when the object could not be
    // reached (it is then also recorded in `reply`): STATUS_PEER_GONE when
    // its process is gone, STATUS_TIMED_OUT when no reply came in time
    // (PARCALL_TIMEOUT_MS, 5 s by default), STATUS_TOO_LARGE for a request
    // or reply over the frame limit. `flags` travel to the object as they
    // are; the platform gives them no meaning of its own. `data` and `reply`
    // stay the caller's.
    virtual Status sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags = 0) = 0;

    // The object's interface descriptor, by the DESCRIPTOR_QUERY_CODE
    // transaction: STATUS_OK with the descriptor in `descriptor`, else the
    // transaction's status (STATUS_BAD_MESSAGE when the reply holds no
    // text) and `descriptor` left as it was.
    Status queryDescriptor(String16* descriptor);
};

}  // namespace parcall
