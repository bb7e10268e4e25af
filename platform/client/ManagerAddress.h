// SPDX-License-Identifier: Apache-2.0
// Where the service manager listens, and how both sides reach it.
//
// PARCALL_SERVICE_MANAGER, when set, names the address: a socket path, or
// @name for Linux's abstract namespace. Otherwise the default is a socket in
// a directory only the user can write (docs/architecture.md): another
// unprivileged user cannot put a listener there first. A client that finds
// no manager of its own user there goes on to the system's, root's, so that
// a manager root runs for everyone serves every user with no configuration.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "platform/wire/Credentials.h"
#include "platform/wire/UniqueFd.h"

namespace parcall {

constexpr const char* kManagerAddressVariable = "PARCALL_SERVICE_MANAGER";

struct ManagerAddress {
    sockaddr_un socketAddress{};
    socklen_t length = 0;
    std::string text;           // as a person would write it
    std::string path;           // the socket file; empty for the abstract namespace
    std::string trustedParent;  // the default's directory, checked before use
    bool rootOnly = false;      // the system's: run by root, in a directory of root's
};

// Parses "@name" or a path. False, with the reason in `why`, when it cannot
// be a Unix socket address.
bool parseManagerAddress(const std::string& text, ManagerAddress* address, std::string* why);

// The address a manager of this user serves at: PARCALL_SERVICE_MANAGER or
// the user's default.
bool resolveManagerAddress(ManagerAddress* address, std::string* why);

// The addresses a client tries, in order: PARCALL_SERVICE_MANAGER alone when
// set; else the user's default, then (for a user other than root) the
// system's.
bool resolveClientAddresses(std::vector<ManagerAddress>* addresses, std::string* why);

// Empty when `directory` is a real directory owned by this user (or root;
// only root when `rootOnly`) that no one else may write, so a socket in it
// can be trusted; otherwise why not, as in "/tmp/parcall-7 is not a private
// directory (owned by uid 9)".
std::string whyNotPrivate(const std::string& directory, bool rootOnly = false);
inline bool isPrivateDirectory(const std::string& directory) {
    return whyNotPrivate(directory).empty();
}

// Connects without waiting for a listener; invalid when nothing listens
// there or its directory cannot be trusted, with the reason in `why`.
UniqueFd connectToManager(const ManagerAddress& address, std::string* why = nullptr);

// A socket connected to the manager at `address`, if one listens there and
// runs as root or as this process's user (whom it is goes to `manager`):
// another user could have started it to take this process's registrations
// or calls. Invalid otherwise, with the reason in `why`.
UniqueFd connectTrustedManager(const ManagerAddress& address, Credentials* manager,
                               std::string* why);

}  // namespace parcall
