// SPDX-License-Identifier: Apache-2.0
// call SERVICE CODE [word...]: one transaction whose request is the
// service's own descriptor as interface token and the values of the words,
// then "Result: " and the reply as it prints itself.
#include "payload/ArgumentWords.h"
#include "payload/Number.h"
#include "tool/Commands.h"
#include "tool/DescriptorQuery.h"
#include "tool/ErrorReport.h"
#include "tool/TextPieces.h"

namespace parcall {
namespace {

void reportBadWord(RunState& state, const BadWord& bad) {
    switch (bad.fault) {
        case WordFault::IntegerMissing:
            return reportUsageError(state, {"no integer supplied for 'i32'"});
        case WordFault::StringMissing:
            return reportUsageError(state, {"no string supplied for 's16'"});
        case WordFault::UnknownWord:
            return reportUsageError(state, {"unknown option ", bad.word});
    }
}

}  // namespace

void runCall(const sp<ServiceManager>& serviceManager, ArgumentCursor& words, RunState& state) {
    words.take();
    if (words.wordsLeft() < 1) return reportUsageError(state, {"No service specified for call"});
    if (words.wordsLeft() < 2) return reportUsageError(state, {"No code specified for call"});

    const char* name = words.take();
    const sp<IBinder> service = serviceManager->lookUpService(String16(name));
    const String16 descriptor = queryInterfaceDescriptor(service);
    // -1 becomes the code with all 32 bits set.
    const uint32_t code = static_cast<uint32_t>(parseInt32(words.take()));
    if (service == nullptr || descriptor.isEmpty()) {
        return reportError(state, EXIT_STATUS_USAGE, {"Service ", name, " does not exist"});
    }

    Parcel request;
    Parcel reply;
    request.writeInterfaceToken(descriptor);
    const std::optional<BadWord> bad = encodeArgumentWords(words, request);
    if (bad) reportBadWord(state, *bad);
    // Sent even when a bad word stopped the encoding, and whatever the
    // status: the printed reply shows a failure.
    service->sendTransaction(code, request, &reply, 0);
    printPieces(aout, {"Result: "});
    reply.print(aout, 0);
    printNewline(aout);
}

}  // namespace parcall
