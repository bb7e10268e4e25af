// SPDX-License-Identifier: Apache-2.0
// A readable form of String16 in the failure messages of the platform's
// unit tests.
#pragma once

#include <cstdio>
#include <ostream>

#include "platform/String16.h"

namespace parcall {

// Shows a String16 as its code units, printable ASCII as itself and every
// other unit as \uXXXX.
inline void PrintTo(const String16& text, std::ostream* out) {
    *out << "u\"";
    for (char16_t unit : text.view()) {
        if (unit >= 0x20 && unit < 0x7f && unit != '\\' && unit != '"') {
            *out << static_cast<char>(unit);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
            *out << escaped;
        }
    }
    *out << '"';
}

}  // namespace parcall
