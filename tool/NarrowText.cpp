// SPDX-License-Identifier: Apache-2.0
#include "tool/NarrowText.h"

namespace parcall {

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
