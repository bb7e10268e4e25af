// SPDX-License-Identifier: Apache-2.0
// The log svcdemo writes of the transactions it serves, one line each, so
// that a black-box test sees what reached a service and in what order.
#pragma once

#include <string>

#include "platform/LocalObject.h"
#include "platform/StrongPointer.h"

namespace parcall::demo {

// Writes one line per transaction on standard output, flushed before the
// wrapped object answers, so a caller holding its reply can rely on the
// line being there: NAME code=CODE flags=FLAGS data=HEX.
class TransactionLogger final : public LocalObject {
  public:
    TransactionLogger(std::string name, sp<LocalObject> inner)
        : LocalObject(inner->descriptor()), name_(std::move(name)), inner_(std::move(inner)) {}

    Status sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags) override;

  private:
    const std::string name_;
    const sp<LocalObject> inner_;
};

}  // namespace parcall::demo
