// SPDX-License-Identifier: Apache-2.0
// Credentials: who is at the other end of a Unix socket, as the kernel
// vouches for it (SO_PEERCRED): for an accepted connection the process that
// connected, for a connecting one the process that listens.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

namespace parcall {

struct Credentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
};

// False, leaving `who` as it was, when the kernel does not say.
inline bool peerCredentials(int socket, Credentials* who) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    who->pid = credentials.pid;
    who->uid = credentials.uid;
    return true;
}

}  // namespace parcall
