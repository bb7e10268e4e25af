// SPDX-License-Identifier: Apache-2.0
// Text from other processes (service names, descriptors) made safe to print:
// it may hold anything, and a control character in it could forge a line
// or send the terminal an escape sequence. Such a character, DEL included,
// is printed as '?'. What becomes of a character beyond ASCII is the
// caller's choice, since the two kinds of output differ by design: the
// listing keeps one byte per UTF-16 unit, a diagnostic shows the name as it
// is so that a person can tell which service it means.
#pragma once

#include <string>

#include "platform/String16.h"

namespace parcall {

enum class BeyondAscii {
    Utf8,          // as it is, in UTF-8; a unit of 0 is a control character
    QuestionMark,  // one '?' a UTF-16 unit; a unit of 0 is dropped
};

std::string printableText(const String16& text, BeyondAscii beyondAscii);

}  // namespace parcall
