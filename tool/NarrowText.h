// SPDX-License-Identifier: Apache-2.0
// Narrowing UTF-16 text to bytes for the streams: the names and descriptors
// that list prints come from other processes and may hold anything.
#pragma once

#include "platform/String16.h"
#include "platform/String8.h"

namespace parcall {

// One byte per code unit: printable ASCII (32 to 126) as it is, 0 dropped,
// and anything else one '?' (a fixed byte, never an undefined one): control
// characters and DEL included, so that no name or descriptor can forge a
// line or send the terminal an escape sequence.
String8 narrowToBytes(const String16& text);

}  // namespace parcall
