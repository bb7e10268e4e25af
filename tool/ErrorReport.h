// SPDX-License-Identifier: Apache-2.0
// How a routine reports an error: one diagnostic on aerr, "parcall: " and
// its message, and the status set in the RunState. The routine then returns;
// main writes the usage text when it was asked for and exits with the status.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "tool/ExitStatus.h"
#include "tool/RunState.h"

namespace parcall {

// Writes "parcall: ", the pieces and a newline on aerr and sets exitStatus.
void reportError(RunState& state, int32_t exitStatus, std::initializer_list<const char*> message);
// The same with EXIT_STATUS_USAGE, and the usage text is to follow.
void reportUsageError(RunState& state, std::initializer_list<const char*> message);

}  // namespace parcall
