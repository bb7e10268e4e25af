// The two routines that list and call share: asking an object for its
// interface descriptor, and narrowing UTF-16 text to bytes for the streams.
#pragma once

#include "platform/IBinder.h"
#include "platform/String16.h"
#include "platform/String8.h"
#include "platform/StrongPointer.h"

namespace parcall {

// Sends DESCRIPTOR_QUERY_CODE with an empty request and returns the reply's
// first value; empty for a null object (nothing is sent) or a non-zero status.
String16 queryInterfaceDescriptor(sp<IBinder> object);

// One byte per code unit: printable ASCII (32 to 126) as it is, 0 dropped,
// and anything else one '?' (a fixed byte, never an undefined one): control
// characters and DEL included, so that no name or descriptor can forge a
// line or send the terminal an escape sequence.
String8 narrowToBytes(const String16& text);

}  // namespace parcall
