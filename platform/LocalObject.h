// SPDX-License-Identifier: Apache-2.0
// LocalObject: the base of an object that a service process serves.
//
// An author derives from it, passes the interface descriptor to the
// constructor and overrides handleTransaction. The descriptor query is
// answered here, so every object honours it without code of its own.
#pragma once

#include "platform/IBinder.h"
#include "platform/String16.h"

namespace parcall {

class LocalObject : public IBinder {
  public:
    explicit LocalObject(String16 descriptor) : descriptor_(std::move(descriptor)) {}

    const String16& descriptor() const { return descriptor_; }

    // Dispatches one incoming transaction: the descriptor query to
    // answerDescriptorQuery, everything else to handleTransaction. The reply
    // starts empty.
    Status sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags = 0) override;

  protected:
    // The author's part. Unknown codes should get STATUS_UNKNOWN_CODE, which
    // is what this default gives for every code.
    virtual Status handleTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags);
    // Writes the descriptor; an object only overrides this to refuse.
    virtual Status answerDescriptorQuery(Parcel* reply);

  private:
    const String16 descriptor_;
};

}  // namespace parcall
