// SPDX-License-Identifier: Apache-2.0
// check SERVICE: one lookup, and whether it found anything. The name is
// echoed byte for byte; absence is a result, not an error.
#include <unistd.h>

#include "payload/ErrorReport.h"
#include "payload/TextPieces.h"
#include "tool/Commands.h"

namespace parcall {

void runCheck(const sp<ServiceManager>& serviceManager, int argc, char* const argv[],
              RunState& state) {
    ++optind;
    if (optind >= argc) return reportUsageError(state, {"No service specified for check"});
    // The name is echoed as it stood on the command line, never narrowed.
    const char* name = argv[optind];
    const sp<IBinder> service = serviceManager->lookUpService(String16(name));
    printPieces(aout, {"Service ", name, service != nullptr ? ": found" : ": not found"});
    printNewline(aout);
}

}  // namespace parcall
