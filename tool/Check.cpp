// SPDX-License-Identifier: Apache-2.0
// check SERVICE: one lookup, and whether it found anything. The name is
// echoed byte for byte; absence is a result, not an error.
#include "tool/Commands.h"
#include "tool/ErrorReport.h"
#include "tool/TextPieces.h"

namespace parcall {

void runCheck(const sp<ServiceManager>& serviceManager, ArgumentCursor& words, RunState& state) {
    words.take();
    if (words.atEnd()) return reportUsageError(state, {"No service specified for check"});
    // The name is echoed as it stood on the command line, never narrowed.
    const char* name = words.take();
    const sp<IBinder> service = serviceManager->lookUpService(String16(name));
    printPieces(aout, {"Service ", name, service != nullptr ? ": found" : ": not found"});
    printNewline(aout);
}

}  // namespace parcall
