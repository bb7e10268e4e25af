// SPDX-License-Identifier: Apache-2.0
// The three commands of parcall and the usage text.
//
// Each command is called with the cursor on its command word, reads on
// from there, and reports back only through the RunState: main writes the
// usage text afterwards when usageRequested is set.
#pragma once

#include "payload/ArgumentCursor.h"
#include "platform/ServiceManager.h"
#include "platform/StrongPointer.h"
#include "tool/RunState.h"

namespace parcall {

using CommandRoutine = void (*)(const sp<ServiceManager>& serviceManager, ArgumentCursor& words,
                                RunState& state);

// "check SERVICE": "Service NAME: found" or ": not found".
void runCheck(const sp<ServiceManager>& serviceManager, ArgumentCursor& words, RunState& state);
// "list": every registered service, numbered, with its descriptor.
void runList(const sp<ServiceManager>& serviceManager, ArgumentCursor& words, RunState& state);
// "call SERVICE CODE [word ...]": one transaction, then "Result: " and the reply.
void runCall(const sp<ServiceManager>& serviceManager, ArgumentCursor& words, RunState& state);

// The seven lines of the usage text in one print on aout.
void printUsage();

}  // namespace parcall
