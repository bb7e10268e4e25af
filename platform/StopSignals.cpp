// SPDX-License-Identifier: Apache-2.0
#include "platform/StopSignals.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace parcall {

UniqueFd openStopSignalDescriptor() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // The signals are blocked first, so their default action does not end the process before the
    // descriptor can report them.
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return UniqueFd();
    return UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
}

}  // namespace parcall
