// SPDX-License-Identifier: Apache-2.0
#include "payload/ArgumentWords.h"

#include <unistd.h>

#include <cstring>

#include "payload/ErrorReport.h"
#include "payload/IntentRecord.h"
#include "payload/Number.h"
#include "platform/IBinder.h"
#include "platform/String16.h"

namespace parcall {

void encodeArgumentWords(int argc, char* const argv[], Parcel& request, RunState& state) {
    while (optind < argc) {
        const char* word = argv[optind];
        if (std::strcmp(word, "i32") == 0) {
            if (++optind >= argc) return reportUsageError(state, {"no integer supplied for 'i32'"});
            request.writeInt32(parseInt32(argv[optind++]));
        } else if (std::strcmp(word, "s16") == 0) {
            if (++optind >= argc) return reportUsageError(state, {"no string supplied for 's16'"});
            request.writeString16(String16(argv[optind++]));
        } else if (std::strcmp(word, "null") == 0) {
            ++optind;
            request.writeStrongBinder(nullptr);
        } else if (std::strcmp(word, "intent") == 0) {
            ++optind;
            encodeIntent(argc, argv, request);
        } else {
            return reportUsageError(state, {"unknown option ", word});
        }
    }
}

}  // namespace parcall
