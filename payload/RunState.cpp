/*
 * Writes pieces of text and newlines on a TextOutput, and reports an error as one line on aerr
 * while recording its status in the RunState.
 */
#include "payload/RunState.h"

#include <cstring>

namespace parcall {

void printPieces(TextOutput& out, std::initializer_list<const char*> pieces) {
    for (const char* piece : pieces) out.print(piece, std::strlen(piece));
}

void printNewline(TextOutput& out) {
    out.print("\n", 1);
}

void reportError(RunState& state, int32_t exitStatus, std::initializer_list<const char*> message) {
    printPieces(aerr, {"parcall: "});
    printPieces(aerr, message);
    printNewline(aerr);
    // Overwrites any earlier status, so the last error reported decides the exit status.
    state.exitStatus = exitStatus;
}

void reportUsageError(RunState& state, std::initializer_list<const char*> message) {
    reportError(state, EXIT_STATUS_USAGE, message);
    state.usageRequested = true;
}

}  // namespace parcall
