// SPDX-License-Identifier: Apache-2.0
#include "platform/values/WholeNumber.h"

#include <cerrno>
#include <cstdlib>

namespace parcall {

std::optional<unsigned long> parseWholeNumber(const char* text, unsigned long most) {
    // The first character must be a digit, which refuses the empty text, leading blanks and the
    // sign that strtoul would accept.
    if (text[0] < '0' || text[0] > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(text, &end, 10);
    // errno catches overflow, and *end catches trailing text.
    if (errno != 0 || *end != '\0' || number > most) return std::nullopt;
    return number;
}

}  // namespace parcall
