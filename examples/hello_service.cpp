// A complete service in a few lines: registers "hello" with the service
// manager and greets whoever calls it.
//
//   hello_service &
//   parcall call hello 1 s16 world
//
// Code 1 takes the interface token and a name, and replies with a greeting.
#include "platform/LocalObject.h"
#include "platform/ServiceManager.h"
#include "platform/StopSignals.h"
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
    UniqueFd stop = openStopSignalDescriptor();
    sp<ServiceManager> manager = defaultServiceManager();
    if (manager == nullptr) {
        aerr.print("hello_service: no service manager\n", 34);
        return 1;
    }
    if (manager->registerService(String16("hello"), new HelloService()) != STATUS_OK) {
        aerr.print("hello_service: cannot register \"hello\"\n", 39);
        return 1;
    }
    return manager->serveTransactions(stop.get()) == STATUS_OK ? 0 : 1;
}
