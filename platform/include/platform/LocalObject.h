// SPDX-License-Identifier: Apache-2.0
// LocalObject: the base of an object that a service process serves.
//
// An author derives from it, passes the interface descriptor to the
// constructor and overrides handleTransaction. The descriptor query is
// answered here, so every object honours it without code of its own.
//
// Create it with new and hand it to an sp<> (or straight to
// registerService, which keeps a strong reference while the process
// serves); it is deleted when the last reference goes. handleTransaction
// runs on the thread that serves (serveTransactions or serveReady), one
// transaction at a time per process, so state the object keeps needs no
// lock unless other threads of the process touch it too. The request and
// the reply are the platform's, for the length of the call only.
//
//   class Counter : public LocalObject {
//     public:
//       Counter() : LocalObject(String16("example.ICounter")) {}
//     protected:
//       Status handleTransaction(uint32_t code, const Parcel& data, Parcel* reply,
//                                uint32_t) override {
//           if (code != 1) return STATUS_UNKNOWN_CODE;
//           if (!data.checkInterfaceToken(descriptor())) return STATUS_BAD_VALUE;
//           return reply->writeInt32(++count_);
//       }
//     private:
//       int32_t count_ = 0;
//   };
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
    // is what this default gives for every code. The status returned is the
    // caller's; any value, a service's own included, goes back as it is,
    // and the reply travels with it.
    virtual Status handleTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags);
    // Writes the descriptor; an object only overrides this to refuse.
    virtual Status answerDescriptorQuery(Parcel* reply);

  private:
    const String16 descriptor_;
};

}  // namespace parcall
