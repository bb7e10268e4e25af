// SPDX-License-Identifier: Apache-2.0
#include "payload/Number.h"

#include <algorithm>
#include <cctype>

namespace parcall {

int32_t parseInt32(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';

    // The magnitude stops growing one past INT32_MAX: enough to know that the
    // value saturates, whichever its sign, and it can never overflow.
    constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;
    int64_t magnitude = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (magnitude < kLimit) magnitude = std::min(kLimit, magnitude * 10 + (text[at] - '0'));
    }
    if (negative) return static_cast<int32_t>(-magnitude);
    return static_cast<int32_t>(std::min(magnitude, int64_t{INT32_MAX}));
}

}  // namespace parcall
