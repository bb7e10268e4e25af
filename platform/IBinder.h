// SPDX-License-Identifier: Apache-2.0
// IBinder: an object that answers transactions, wherever it lives.
//
// A reference obtained from the service manager stands for an object in
// another process and each transaction on it is one round trip to that
// process; a LocalObject is the same interface served in this process.
#pragma once

#include <cstdint>

#include "platform/Parcel.h"
#include "platform/RefBase.h"
#include "platform/Status.h"

namespace parcall {

// Every object answers this code, with an empty request, by status 0 and a
// reply whose first value is its interface descriptor as a String16. The
// four bytes spell "_NTF".
constexpr uint32_t DESCRIPTOR_QUERY_CODE = 0x5F4E5446;

class IBinder : public RefBase {
  public:
    // Sends `data` with `code` and waits for the reply. Returns the object's
    // status, or a platform status when the object could not be reached (it
    // is then also recorded in `reply`). `flags` travel to the object as they
    // are; the platform gives them no meaning of its own.
    virtual Status sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags = 0) = 0;
};

}  // namespace parcall
