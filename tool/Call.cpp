// SPDX-License-Identifier: Apache-2.0
// call SERVICE CODE [word...]: one transaction whose request is the
// service's own descriptor as interface token and the values of the words,
// then "Result: " and the reply as it prints itself.
#include <unistd.h>

#include "payload/ArgumentWords.h"
#include "payload/ErrorReport.h"
#include "payload/Number.h"
#include "payload/TextPieces.h"
#include "tool/Commands.h"
#include "tool/DescriptorQuery.h"

namespace parcall {

void runCall(const sp<ServiceManager>& serviceManager, int argc, char* const argv[],
             RunState& state) {
    ++optind;
    if (optind >= argc) return reportUsageError(state, {"No service specified for call"});
    if (optind + 1 >= argc) return reportUsageError(state, {"No code specified for call"});

    const char* name = argv[optind++];
    const sp<IBinder> service = serviceManager->lookUpService(String16(name));
    const String16 descriptor = queryInterfaceDescriptor(service);
    // -1 becomes the code with all 32 bits set.
    const uint32_t code = static_cast<uint32_t>(parseInt32(argv[optind++]));
    if (service == nullptr || descriptor.isEmpty()) {
        return reportError(state, EXIT_STATUS_USAGE, {"Service ", name, " does not exist"});
    }

    Parcel request;
    Parcel reply;
    request.writeInterfaceToken(descriptor);
    encodeArgumentWords(argc, argv, request, state);
    // Sent even when a bad word stopped the encoding, and whatever the
    // status: the printed reply shows a failure.
    service->sendTransaction(code, request, &reply, 0);
    printPieces(aout, {"Result: "});
    reply.print(aout, 0);
    printNewline(aout);
}

}  // namespace parcall
