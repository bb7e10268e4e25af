// SPDX-License-Identifier: Apache-2.0
#include "platform/values/PrintableText.h"

namespace parcall {
namespace {

char printableAscii(char16_t code) {
    return code < 0x20 || code == 0x7F ? '?' : static_cast<char>(code);
}

}  // namespace

std::string printableText(const String16& text, BeyondAscii beyondAscii) {
    std::string printed;
    if (beyondAscii == BeyondAscii::Utf8) {
        printed = text.toUtf8();
        // Bytes of 128 and above belong to characters beyond ASCII: kept.
        for (char& byte : printed) byte = printableAscii(static_cast<unsigned char>(byte));
        return printed;
    }
    printed.reserve(text.size());
    for (const char16_t unit : text.view()) {
        if (unit != 0) printed.push_back(unit < 0x80 ? printableAscii(unit) : '?');
    }
    return printed;
}

}  // namespace parcall
