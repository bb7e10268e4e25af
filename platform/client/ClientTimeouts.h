// SPDX-License-Identifier: Apache-2.0
// How long the client side of the platform waits for another process.
//
// The manager answers from memory, and the descriptor query is answered by
// the platform itself, so only a wedged process takes as long as their
// limits; a service's own handler may take its time. PARCALL_TIMEOUT_MS,
// when set to a positive number of milliseconds, replaces all three: a user
// with a slow device needs longer, a test shorter.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace parcall {

constexpr const char* kTimeoutVariable = "PARCALL_TIMEOUT_MS";

struct ClientTimeouts {
    std::chrono::milliseconds manager{10000};
    std::chrono::milliseconds descriptorQuery{5000};
    std::chrono::milliseconds transaction{60000};
};

// The defaults, or PARCALL_TIMEOUT_MS for each when it is set to a whole
// number from 1 to a day; anything else leaves the defaults.
ClientTimeouts clientTimeouts();

// The wait that environment variable `variable` sets: a whole number of
// milliseconds from 1 to a day. Unset when it sets none.
std::optional<std::chrono::milliseconds> waitFromEnvironment(const char* variable);

// A wait as a person reads it: "5 s", "0.25 s".
std::string describeWait(std::chrono::milliseconds wait);

}  // namespace parcall
