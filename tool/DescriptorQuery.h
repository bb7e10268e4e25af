// SPDX-License-Identifier: Apache-2.0
// Asking an object for its interface descriptor: list shows it beside each
// name, and call sends it as the request's interface token.
#pragma once

#include "platform/IBinder.h"
#include "platform/String16.h"
#include "platform/StrongPointer.h"

namespace parcall {

// Sends DESCRIPTOR_QUERY_CODE with an empty request and returns the reply's
// first value; empty for a null object (nothing is sent) or a non-zero status.
String16 queryInterfaceDescriptor(sp<IBinder> object);

}  // namespace parcall
