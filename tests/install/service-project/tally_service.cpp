// SPDX-License-Identifier: Apache-2.0
// tally: a service built outside the parcall tree, against the installed
// platform only. It registers "tally"; code 1 (ADD) takes the interface token
// and an int32 and replies with the running total, so a second call shows
// that the service kept its state. "ready" on standard output once it is
// registered; it serves until a signal ends it.
#include "platform/LocalObject.h"
#include "platform/ServiceManager.h"
#include "platform/TextOutput.h"

using namespace parcall;

namespace {

constexpr uint32_t ADD = 1;

class TallyService : public LocalObject {
  public:
    TallyService() : LocalObject(String16("test.ITally")) {}

  protected:
    Status handleTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t /*flags*/) override {
        if (code != ADD) return STATUS_UNKNOWN_CODE;
        if (!data.checkInterfaceToken(descriptor())) return STATUS_BAD_VALUE;
        const int32_t amount = data.readInt32();
        if (data.isMalformed()) return STATUS_BAD_VALUE;
        int32_t total;
        if (__builtin_add_overflow(total_, amount, &total)) return STATUS_BAD_VALUE;
        total_ = total;
        return reply->writeInt32(total_);
    }

  private:
    int32_t total_ = 0;
};

}  // namespace

int main() {
    sp<ServiceManager> manager = defaultServiceManager();
    if (manager == nullptr) {
        aerr << "tally_service: no service manager\n";
        return 1;
    }
    if (manager->registerService(String16("tally"), new TallyService()) != STATUS_OK) {
        aerr << "tally_service: cannot register \"tally\"\n";
        return 1;
    }
    aout << "ready\n";
    aout.flush();
    return manager->serveTransactions(-1) == STATUS_OK ? 0 : 1;
}
