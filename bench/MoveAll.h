// SPDX-License-Identifier: Apache-2.0
// The raw round trip the benchmarks measure the platform against: a message
// sent or received whole on a stream socket, with nothing else done.
#pragma once

#include <sys/socket.h>

#include <cstddef>

// False when the other end is gone or the socket failed.
inline bool moveAll(int socket, char* bytes, size_t size, bool sending) {
    for (size_t done = 0; done < size;) {
        const ssize_t moved = sending ? ::send(socket, bytes + done, size - done, MSG_NOSIGNAL)
                                      : ::recv(socket, bytes + done, size - done, 0);
        if (moved <= 0) return false;
        done += static_cast<size_t>(moved);
    }
    return true;
}
