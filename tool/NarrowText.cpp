// SPDX-License-Identifier: Apache-2.0
#include "tool/NarrowText.h"

#include "platform/values/PrintableText.h"

namespace parcall {

String8 narrowToBytes(const String16& text) {
    String8 narrowed;
    for (const char byte : printableText(text, BeyondAscii::QuestionMark)) narrowed.append(byte);
    return narrowed;
}

}  // namespace parcall
