// SPDX-License-Identifier: Apache-2.0
// The least a round trip can cost: 16 bytes there and back over a Unix
// stream socket between two processes, with nothing else done.
//
//   floor_echo --serve ADDRESS   answers every connection, one at a time
//   floor_echo ADDRESS COUNT     connects, makes COUNT round trips, exits
//
// ADDRESS is a socket path, or @name in the abstract namespace. Static, like
// floor_exit, so that a timed run is start-up, connect and round trips only.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MoveAll.h"

namespace {

constexpr size_t kMessage = 16;

socklen_t addressOf(const char* text, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    const size_t length = std::strlen(text);
    if (length == 0 || length >= sizeof address->sun_path) return 0;
    std::memcpy(address->sun_path, text, length);
    if (text[0] == '@') address->sun_path[0] = '\0';
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (text[0] != '@'));
}

int serve(int listener) {
    for (;;) {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) continue;
        char bytes[kMessage];
        while (moveAll(peer, bytes, kMessage, false) && moveAll(peer, bytes, kMessage, true)) {
        }
        ::close(peer);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool serving = argc == 3 && std::strcmp(argv[1], "--serve") == 0;
    sockaddr_un address;
    const socklen_t length = addressOf(argv[argc == 3 ? (serving ? 2 : 1) : 0], &address);
    const long count = argc == 3 && !serving ? std::strtol(argv[2], nullptr, 10) : 0;
    if (argc != 3 || length == 0 || (!serving && count < 0)) {
        std::fputs("usage: floor_echo --serve ADDRESS | floor_echo ADDRESS COUNT\n", stderr);
        return 2;
    }
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr* at = reinterpret_cast<const sockaddr*>(&address);
    if (serving) {
        if (::bind(socket, at, length) != 0 || ::listen(socket, 16) != 0) {
            std::perror("floor_echo: cannot listen");
            return 1;
        }
        std::puts("ready");
        std::fflush(stdout);
        return serve(socket);
    }
    if (::connect(socket, at, length) != 0) {
        std::perror("floor_echo: cannot connect");
        return 1;
    }
    char bytes[kMessage] = "round trip";
    for (long i = 0; i < count; ++i) {
        if (!moveAll(socket, bytes, kMessage, true) || !moveAll(socket, bytes, kMessage, false)) {
            return 1;
        }
    }
    return 0;
}
