// SPDX-License-Identifier: Apache-2.0
// The listening socket that the system's service manager passes when it
// starts svcmgrd on demand: clients may connect before svcmgrd runs, and the
// address outlives a restart. The protocol is small enough to follow by
// hand: LISTEN_PID names the process the sockets are for, LISTEN_FDS counts
// them, and they start at descriptor 3.
#pragma once

#include <string>

#include "platform/wire/UniqueFd.h"

namespace parcall {

// Moves the socket passed to this process into `listener`, close-on-exec and
// non-blocking, or leaves `listener` as it is when none was passed. False,
// with the reason in `why`, when what was passed is not one listening Unix
// stream socket. The variables leave the environment either way.
bool takeActivatedListener(UniqueFd* listener, std::string* why);

}  // namespace parcall
