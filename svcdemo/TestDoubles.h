// SPDX-License-Identifier: Apache-2.0
// Services that stand in for a real one in tests: svcdemo hosts them for
// black-box tests of the tool (--echo, --broken), and unit tests and
// benchmarks serve them in process. Neither looks at the request it gets.
#pragma once

#include "platform/LocalObject.h"

namespace parcall::demo {

// Any request: the reply is the request's own bytes, whatever the code and
// without looking at a token.
class RawEchoService final : public LocalObject {
  public:
    explicit RawEchoService(String16 descriptor) : LocalObject(std::move(descriptor)) {}

  protected:
    Status handleTransaction(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
        reply->setData(data.data(), data.dataSize());
        return STATUS_OK;
    }
};

// Fails every transaction, the descriptor query included, with kStatus.
class BrokenService final : public LocalObject {
  public:
    static constexpr Status kStatus = STATUS_IO_ERROR;
    BrokenService() : LocalObject(String16("broken")) {}

  protected:
    Status handleTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        return kStatus;
    }
    Status answerDescriptorQuery(Parcel*) override { return kStatus; }
};

}  // namespace parcall::demo
