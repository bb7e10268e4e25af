// SPDX-License-Identifier: Apache-2.0
// The statuses parcall exits with besides 0: the values an error puts in
// RunState::exitStatus. README.md and parcall(1) say when each is given.
#pragma once

#include <cstdint>

namespace parcall {

constexpr int32_t EXIT_STATUS_WRITE_ERROR = 1;  // standard output could not be written
constexpr int32_t EXIT_STATUS_USAGE = 10;       // usage or argument error, absent service
constexpr int32_t EXIT_STATUS_NO_MANAGER = 20;  // no service manager, or lost during the run

}  // namespace parcall
