// SPDX-License-Identifier: Apache-2.0
// RunState: where one run of parcall stands, shared by main and the
// commands: the exit status so far and whether the usage text is to follow.
//
// Routines change it only by reporting an error (ErrorReport.h); main turns
// it into the usage text and the exit status once the command is done.
#pragma once

#include <cstdint>

namespace parcall {

struct RunState {
    int32_t exitStatus = 0;       // 0, or the status of the last error; never set back to 0
    bool usageRequested = false;  // main writes the usage text once the command is done
};

}  // namespace parcall
