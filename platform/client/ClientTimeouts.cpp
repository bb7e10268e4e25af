// SPDX-License-Identifier: Apache-2.0
#include "platform/client/ClientTimeouts.h"

#include <cstdlib>

#include "platform/values/WholeNumber.h"

namespace parcall {

std::optional<std::chrono::milliseconds> waitFromEnvironment(const char* variable) {
    constexpr unsigned long kDay = 24ul * 60 * 60 * 1000;
    const char* chosen = std::getenv(variable);
    const auto milliseconds = chosen != nullptr ? parseWholeNumber(chosen, kDay) : std::nullopt;
    // A zero is treated like an unset variable, so it never makes a wait of no time.
    if (!milliseconds || *milliseconds == 0) return std::nullopt;
    return std::chrono::milliseconds(*milliseconds);
}

ClientTimeouts clientTimeouts() {
    const auto wait = waitFromEnvironment(kTimeoutVariable);
    if (!wait) return ClientTimeouts();
    // The one variable sets all three waits alike.
    return ClientTimeouts{*wait, *wait, *wait};
}

std::string describeWait(std::chrono::milliseconds wait) {
    const long long total = wait.count();
    std::string text = std::to_string(total / 1000);
    if (total % 1000 != 0) {
        // Adding 1000 and dropping the first digit pads the remainder to three digits: 1250 ms
        // gives "1250", then "250", trimmed to "25", so it reads "1.25 s".
        std::string fraction = std::to_string(1000 + total % 1000).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

}  // namespace parcall
