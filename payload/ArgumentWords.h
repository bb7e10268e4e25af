// SPDX-License-Identifier: Apache-2.0
// The argument words of a call: what follows SERVICE and CODE, read one
// after another from the cursor, each keyword appending typed values to the
// request in the order given.
//
//   i32 INT        writeInt32 of the parsed number
//   s16 STR        writeString16 of the text
//   null           writeStrongBinder of a null reference
//   intent KEY=VALUE ...   the intent record (IntentRecord.h)
//
// A bad word ends the loop with a diagnostic; what was appended before it
// stays, and the caller sends the request all the same.
#pragma once

#include "payload/RunState.h"
#include "platform/Parcel.h"

namespace parcall {

// Reads from the cursor (optind) to the end of the arguments or to the first
// bad word, where the cursor then stays. On a bad word it writes the
// diagnostic and sets exitStatus 10 and usageRequested.
void encodeArgumentWords(int argc, char* const argv[], Parcel& request, RunState& state);

}  // namespace parcall
