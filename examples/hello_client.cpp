// SPDX-License-Identifier: Apache-2.0
// The other side of hello_service: looks "hello" up, checks that it speaks
// example.IHello, asks it to greet a name, and prints the greeting.
//
//   hello_client world        prints: Hello, world
//
// Each failure is one line on standard error naming the step and the
// status (as "STATUS_NOT_FOUND (-2)"), and exit status 1.
#include <cstdint>
#include <string>

#include "platform/IBinder.h"
#include "platform/Parcel.h"
#include "platform/ServiceManager.h"
#include "platform/Status.h"
#include "platform/String16.h"
#include "platform/TextOutput.h"

using namespace parcall;

namespace {

constexpr uint32_t GREET = 1;

int fail(const std::string& what) {
    aerr << "hello_client: " << what << '\n';
    return 1;
}

int fail(const char* step, Status status) {
    aerr << "hello_client: " << step << ": " << statusName(status) << " (" << status << ")\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    sp<ServiceManager> manager = defaultServiceManager(&why);
    if (manager == nullptr) return fail(why);

    sp<IBinder> hello = manager->lookUpService(String16("hello"));
    if (hello == nullptr) {
        // Empty unless the manager itself was lost on the way.
        const std::string lost = manager->lostReason();
        return fail(lost.empty() ? "no service is registered as \"hello\"" : lost);
    }

    String16 descriptor;
    const Status asked = hello->queryDescriptor(&descriptor);
    if (asked != STATUS_OK) return fail("asking hello for its interface", asked);
    if (descriptor != String16("example.IHello")) {
        return fail("hello speaks " + descriptor.toUtf8() + ", not example.IHello");
    }

    Parcel request;
    request.writeInterfaceToken(descriptor);
    request.writeString16(String16::fromUtf8(argc > 1 ? argv[1] : "world"));
    Parcel reply;
    const Status greeted = hello->sendTransaction(GREET, request, &reply);
    if (greeted != STATUS_OK) return fail("greeting", greeted);
    const String16 greeting = reply.readString16();
    if (reply.isMalformed()) return fail("reading the greeting", STATUS_BAD_MESSAGE);

    aout << greeting << '\n';
    return 0;
}
