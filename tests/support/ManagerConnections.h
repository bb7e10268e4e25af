// SPDX-License-Identifier: Apache-2.0
// Reaching the manager at an address given as text, as tests have it (a
// PrivatePlatform's address): a manager client, or a bare socket for tests
// that speak the protocol by hand. Both go through the platform's own
// connect, without touching the environment.
#pragma once

#include <string>

#include "platform/client/ManagerAddress.h"
#include "platform/client/ManagerClient.h"

namespace testsupport {

// `text` parsed; one nothing can connect to when it is no address.
inline parcall::ManagerAddress managerAddress(const std::string& text) {
    parcall::ManagerAddress address;
    std::string why;
    parcall::parseManagerAddress(text, &address, &why);
    return address;
}

// What defaultServiceManager() gives for `address`; null when nothing
// listens there.
inline parcall::sp<parcall::ServiceManager> connectToAddress(const std::string& address) {
    std::string why;
    return parcall::connectServiceManager(managerAddress(address), &why);
}

// A socket connected to the manager at `address`; invalid when nothing
// listens there.
inline parcall::UniqueFd openManagerSocket(const std::string& address) {
    return parcall::connectToManager(managerAddress(address));
}

}  // namespace testsupport
