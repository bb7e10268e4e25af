// SPDX-License-Identifier: Apache-2.0
// The stop signals of a foreground daemon as a descriptor its loop can wait on.
#pragma once

#include "platform/UniqueFd.h"

namespace parcall {

// Blocks SIGTERM and SIGINT and returns a descriptor that becomes readable
// when either arrives; invalid on failure.
UniqueFd openStopSignalDescriptor();

}  // namespace parcall
