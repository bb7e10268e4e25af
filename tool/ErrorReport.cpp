// SPDX-License-Identifier: Apache-2.0
#include "tool/ErrorReport.h"

#include "tool/TextPieces.h"

namespace parcall {

void reportError(RunState& state, int32_t exitStatus, std::initializer_list<const char*> message) {
    printPieces(aerr, {"parcall: "});
    printPieces(aerr, message);
    printNewline(aerr);
    // This overwrites any earlier status, so the last error reported decides the exit status.
    state.exitStatus = exitStatus;
}

void reportUsageError(RunState& state, std::initializer_list<const char*> message) {
    reportError(state, EXIT_STATUS_USAGE, message);
    // This is set after the diagnostic, so main prints the usage text below it once the command
    // returns.
    state.usageRequested = true;
}

}  // namespace parcall
