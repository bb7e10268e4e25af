// SPDX-License-Identifier: Apache-2.0
// A complete service in a few lines: registers "hello" with the service
// manager, says "ready", and greets whoever calls it until it is stopped.
//
//   hello_service > hello.out &
//   until grep -qx ready hello.out; do sleep 0.1; done
//   parcall call hello 1 s16 world        (or: hello_client world)
//   kill %1                               (hello_service exits 0)
//
// Code 1 takes the interface token and a name, and replies with a greeting.
#include <cstdint>
#include <string>

#include "platform/LocalObject.h"
#include "platform/Parcel.h"
#include "platform/ServiceManager.h"
#include "platform/Status.h"
#include "platform/String16.h"
#include "platform/TextOutput.h"

using namespace parcall;

namespace {

constexpr uint32_t GREET = 1;

class HelloService : public LocalObject {
  public:
    HelloService() : LocalObject(String16("example.IHello")) {}

  protected:
    Status handleTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t /*flags*/) override {
        if (code != GREET) return STATUS_UNKNOWN_CODE;
        if (!data.checkInterfaceToken(descriptor())) return STATUS_BAD_VALUE;
        const String16 name = data.readString16();
        if (data.isMalformed()) return STATUS_BAD_VALUE;
        std::u16string greeting = u"Hello, ";
        greeting.append(name.view());
        return reply->writeString16(String16(greeting));
    }
};

}  // namespace

int main() {
    sp<ServiceManager> manager = defaultServiceManager();
    if (manager == nullptr) {
        aerr << "hello_service: no service manager\n";
        return 1;
    }
    if (manager->registerService(String16("hello"), new HelloService()) != STATUS_OK) {
        aerr << "hello_service: cannot register \"hello\"\n";
        return 1;
    }
    // Callers find "hello" from here on: whoever started us may go ahead.
    aout << "ready\n";
    aout.flush();
    // -1: no descriptor of our own to stop on. SIGTERM and SIGINT end
    // serving with STATUS_OK, so a stop exits 0.
    return manager->serveTransactions(-1) == STATUS_OK ? 0 : 1;
}
