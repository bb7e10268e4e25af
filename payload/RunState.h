// The state of one run that the commands and the encoders share, and the
// one way they write text and report an error.
//
// A routine reports an error only by writing one diagnostic, "parcall: " and
// its message on aerr, and by setting the RunState; main turns the state into
// the usage text and the exit status. Every piece of text is one
// print(text, strlen(text)) and every newline a print of its own.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "platform/TextOutput.h"

namespace parcall {

struct RunState {
    int32_t exitStatus = 0;       // 0, or the status of the last error; never set back to 0
    bool usageRequested = false;  // main writes the usage text once the command is done
};

constexpr int32_t EXIT_STATUS_WRITE_ERROR = 1;  // standard output could not be written
constexpr int32_t EXIT_STATUS_USAGE = 10;       // usage or argument error, absent service
constexpr int32_t EXIT_STATUS_NO_MANAGER = 20;  // no service manager, or lost during the run

// Writes each piece with print(piece, strlen(piece)).
void printPieces(TextOutput& out, std::initializer_list<const char*> pieces);
void printNewline(TextOutput& out);

// Writes "parcall: ", the pieces and a newline on aerr and sets exitStatus.
void reportError(RunState& state, int32_t exitStatus, std::initializer_list<const char*> message);
// The same with status 10, and the usage text is to follow.
void reportUsageError(RunState& state, std::initializer_list<const char*> message);

}  // namespace parcall
