// SPDX-License-Identifier: Apache-2.0
// Where the service manager listens, and how both sides reach it.
//
// PARCALL_SERVICE_MANAGER, when set, names the address: a socket path, or
// @name for Linux's abstract namespace. Otherwise the default is a socket in
// a directory only the user can write (docs/architecture.md): another
// unprivileged user cannot put a listener there first.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "platform/UniqueFd.h"

namespace parcall {

constexpr const char* kManagerAddressVariable = "PARCALL_SERVICE_MANAGER";

struct ManagerAddress {
    sockaddr_un socketAddress{};
    socklen_t length = 0;
    std::string text;           // as a person would write it
    std::string path;           // the socket file; empty for the abstract namespace
    std::string trustedParent;  // the default's directory, checked before use
};

// Parses "@name" or a path. False, with the reason in `why`, when it cannot
// be a Unix socket address.
bool parseManagerAddress(const std::string& text, ManagerAddress* address, std::string* why);

// The address this process uses: PARCALL_SERVICE_MANAGER or the default.
bool resolveManagerAddress(ManagerAddress* address, std::string* why);

// True when `directory` is a real directory owned by this user (or root)
// that no one else may write, so a socket in it can be trusted.
bool isPrivateDirectory(const std::string& directory);

// Connects without waiting for a listener; invalid when nothing listens.
UniqueFd connectToManager(const ManagerAddress& address);

}  // namespace parcall
