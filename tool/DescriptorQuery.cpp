// SPDX-License-Identifier: Apache-2.0
#include "tool/DescriptorQuery.h"

namespace parcall {

// Starts empty, so a null object gets it back untouched and call reports the service absent.
String16 queryInterfaceDescriptor(sp<IBinder> object) {
    String16 descriptor;
    if (object != nullptr) object->queryDescriptor(&descriptor);
    return descriptor;
}

}  // namespace parcall
