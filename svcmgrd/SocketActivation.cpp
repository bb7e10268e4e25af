// SPDX-License-Identifier: Apache-2.0
#include "SocketActivation.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/values/WholeNumber.h"

namespace parcall {
namespace {

constexpr int kFirstPassedDescriptor = 3;

bool socketOption(int fd, int option, int* value) {
    socklen_t length = sizeof *value;
    return ::getsockopt(fd, SOL_SOCKET, option, value, &length) == 0;
}

// Why `fd` is no socket svcmgrd can accept clients on; null when it is one.
const char* whyNotAListener(int fd) {
    int type = 0;
    int accepting = 0;
    if (!socketOption(fd, SO_TYPE, &type)) return "the descriptor passed is not a socket";
    if (type != SOCK_STREAM) return "the socket passed is not a stream socket";
    if (!socketOption(fd, SO_ACCEPTCONN, &accepting) || accepting == 0) {
        return "the socket passed is not listening";
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_UNIX) {
        return "the socket passed is not a Unix socket";
    }
    return nullptr;
}

// The event loop must never block in accept, and no program we might start
// should inherit the registry's socket.
bool makeCloseOnExecAndNonBlocking(int fd) {
    const int fileFlags = ::fcntl(fd, F_GETFL);
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fileFlags >= 0 &&
           ::fcntl(fd, F_SETFL, fileFlags | O_NONBLOCK) == 0;
}

}  // namespace

bool takeActivatedListener(UniqueFd* listener, std::string* why) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    constexpr unsigned long kMost = std::numeric_limits<unsigned long>::max();
    const bool forUs = pid != nullptr && count != nullptr &&
                       parseWholeNumber(pid, kMost) == static_cast<unsigned long>(::getpid());
    // Unset when LISTEN_FDS is no number, which is as wrong as two sockets.
    const std::optional<unsigned long> passed = forUs ? parseWholeNumber(count, kMost) : 0ul;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (passed == 0ul) return true;
    if (passed != 1ul) {
        *why = std::string("LISTEN_FDS is ") + count + "; svcmgrd serves on one socket";
        return false;
    }
    UniqueFd socket(kFirstPassedDescriptor);
    if (const char* reason = whyNotAListener(socket.get())) {
        *why = reason;
        return false;
    }
    if (!makeCloseOnExecAndNonBlocking(socket.get())) {
        *why = std::string("cannot set up the socket passed: ") + std::strerror(errno);
        return false;
    }
    *listener = std::move(socket);
    return true;
}

}  // namespace parcall
