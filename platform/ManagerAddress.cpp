// SPDX-License-Identifier: Apache-2.0
#include "platform/ManagerAddress.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace parcall {
namespace {

constexpr const char* kDefaultSocketName = "service-manager";

// Root's manager lives under /run; a user's under the runtime directory the
// system made for them, else under a directory of their own in /tmp.
std::string defaultManagerDirectory() {
    const uid_t uid = ::geteuid();
    if (uid == 0) return "/run/parcall";
    const std::string runtime = "/run/user/" + std::to_string(uid);
    struct stat info;
    if (::lstat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid) {
        return runtime + "/parcall";
    }
    return "/tmp/parcall-" + std::to_string(uid);
}

}  // namespace

bool parseManagerAddress(const std::string& text, ManagerAddress* address, std::string* why) {
    ManagerAddress parsed;
    parsed.text = text;
    parsed.socketAddress.sun_family = AF_UNIX;
    const bool abstract = !text.empty() && text[0] == '@';
    const std::string name = abstract ? text.substr(1) : text;
    if (name.empty()) {
        *why = "the address is empty";
        return false;
    }
    if (name.find('\0') != std::string::npos ||
        name.size() + 1 > sizeof parsed.socketAddress.sun_path) {
        *why = "the address is longer than a Unix socket address can be (" +
               std::to_string(sizeof parsed.socketAddress.sun_path - 1) + " bytes)";
        return false;
    }
    // An abstract name starts with a NUL byte and is exactly as long as given.
    const size_t offset = abstract ? 1 : 0;
    std::memcpy(parsed.socketAddress.sun_path + offset, name.data(), name.size());
    parsed.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() +
                                           (abstract ? 0 : 1));
    if (!abstract) parsed.path = name;
    *address = std::move(parsed);
    return true;
}

bool resolveManagerAddress(ManagerAddress* address, std::string* why) {
    if (const char* chosen = std::getenv(kManagerAddressVariable)) {
        return parseManagerAddress(chosen, address, why);
    }
    const std::string directory = defaultManagerDirectory();
    if (!parseManagerAddress(directory + "/" + kDefaultSocketName, address, why)) return false;
    address->trustedParent = directory;
    return true;
}

bool isPrivateDirectory(const std::string& directory) {
    struct stat info;
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

UniqueFd connectToManager(const ManagerAddress& address) {
    if (!address.trustedParent.empty() && !isPrivateDirectory(address.trustedParent)) {
        return UniqueFd();
    }
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return UniqueFd();
    // A non-blocking connect fails at once when nothing listens. It says
    // EAGAIN only while the listener's backlog is full: a busy manager is
    // given a moment, not an endless wait.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.socketAddress),
                      address.length) == 0) {
            return socket;
        }
        if (errno != EAGAIN && errno != EINTR) return UniqueFd();
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return UniqueFd();
}

}  // namespace parcall
