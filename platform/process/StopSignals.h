// SPDX-License-Identifier: Apache-2.0
// The stop signals (SIGTERM, SIGINT) as a descriptor a loop can wait on, so
// that a stop ends serving cleanly instead of killing the process.
#pragma once

#include <signal.h>

#include "platform/wire/UniqueFd.h"

namespace parcall {

// Blocks SIGTERM and SIGINT and returns a descriptor that becomes readable
// when either arrives; invalid on failure.
UniqueFd openStopSignalDescriptor();

// While it lives, the stop signals that would otherwise kill the process
// (their disposition is the default one and the calling thread does not
// block them) are blocked and reported on descriptor(); one the process
// handles or blocks itself is left to it. When it goes, the signals it took
// are unblocked again and what arrived meanwhile is dropped: it has done its
// work. Other threads must block the signals for this to catch them.
class DefaultStopSignals {
  public:
    DefaultStopSignals();
    ~DefaultStopSignals();
    DefaultStopSignals(const DefaultStopSignals&) = delete;
    DefaultStopSignals& operator=(const DefaultStopSignals&) = delete;

    // -1 when no signal was taken.
    int descriptor() const { return fd_.get(); }

  private:
    sigset_t taken_;
    UniqueFd fd_;
};

}  // namespace parcall
