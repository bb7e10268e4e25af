#include "tool/DescriptorQuery.h"

namespace parcall {

String16 queryInterfaceDescriptor(sp<IBinder> object) {
    if (object == nullptr) return String16();
    Parcel request;
    Parcel reply;
    if (object->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, 0) != STATUS_OK) {
        return String16();
    }
    return reply.readString16();
}

String8 narrowToBytes(const String16& text) {
    String8 narrowed;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit == 0) continue;
        // Control characters and DEL could forge lines or drive the terminal.
        const bool printable = unit >= 0x20 && unit < 0x7F;
        narrowed.append(printable ? static_cast<char>(unit) : '?');
    }
    return narrowed;
}

}  // namespace parcall
