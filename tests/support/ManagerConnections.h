// Reaching the manager at an address given as text, as tests have it (a
// PrivatePlatform's address): a manager client, or a bare socket for tests
// that speak the protocol by hand. Both go through the platform's own
// connect, without touching the environment.
#pragma once

#include <string>

#include "platform/ManagerAddress.h"
#include "platform/ManagerClient.h"

namespace testsupport {

// What defaultServiceManager() gives for `address`; null when nothing
// listens there.
inline parcall::sp<parcall::ServiceManager> connectToAddress(const std::string& address) {
    parcall::ManagerAddress parsed;
    std::string why;
    if (!parcall::parseManagerAddress(address, &parsed, &why)) return nullptr;
    return parcall::connectServiceManager(parsed, &why);
}

// A socket connected to the manager at `address`; invalid when nothing
// listens there.
inline parcall::UniqueFd openManagerSocket(const std::string& address) {
    parcall::ManagerAddress parsed;
    std::string why;
    if (!parcall::parseManagerAddress(address, &parsed, &why)) return parcall::UniqueFd();
    return parcall::connectToManager(parsed);
}

}  // namespace testsupport
