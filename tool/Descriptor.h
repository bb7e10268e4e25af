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

// One byte per code unit: 1 to 127 as they are, 0 dropped, and 128 or above
// one '?' (a fixed byte, never an undefined one).
String8 narrowToBytes(const String16& text);

}  // namespace parcall
