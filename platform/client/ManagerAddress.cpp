// SPDX-License-Identifier: Apache-2.0
#include "platform/client/ManagerAddress.h"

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
constexpr const char* kSystemManagerDirectory = "/run/parcall";

// A directory of this user's own, as a runtime directory must be.
bool isOwnDirectory(const std::string& path) {
    // lstat, not stat, so a symbolic link to a directory fails S_ISDIR and is not taken as the
    // user's own; a relative path is refused before any lookup.
    struct stat info;
    return !path.empty() && path[0] == '/' && ::lstat(path.c_str(), &info) == 0 &&
           S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

// Root's manager is the system's, under /run; a user's lives under the
// runtime directory the session names or the system made for them, else
// under a directory of their own in /tmp.
std::string defaultManagerDirectory() {
    const uid_t uid = ::geteuid();
    // Root returns before XDG_RUNTIME_DIR is read, so a root process that inherits a user's
    // environment still reaches the system manager.
    if (uid == 0) return kSystemManagerDirectory;
    const char* named = std::getenv("XDG_RUNTIME_DIR");
    if (named != nullptr && isOwnDirectory(named)) return std::string(named) + "/parcall";
    const std::string runtime = "/run/user/" + std::to_string(uid);
    if (isOwnDirectory(runtime)) return runtime + "/parcall";
    // This fallback is returned unchecked; whether the /tmp directory exists and is private is
    // tested at connect time through trustedParent.
    return "/tmp/parcall-" + std::to_string(uid);
}

bool addressInDirectory(const std::string& directory, ManagerAddress* address, std::string* why) {
    if (!parseManagerAddress(directory + "/" + kDefaultSocketName, address, why)) return false;
    // Only default addresses get a trustedParent, so an address from the environment variable is
    // connected to without a directory check.
    address->trustedParent = directory;
    return true;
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
    // The +1 leaves room for a path's terminating NUL or an abstract name's leading NUL; an
    // embedded NUL would cut a path short, so it is refused.
    if (name.find('\0') != std::string::npos ||
        name.size() + 1 > sizeof parsed.socketAddress.sun_path) {
        *why = "the address is longer than a Unix socket address can be (" +
               std::to_string(sizeof parsed.socketAddress.sun_path - 1) + " bytes)";
        return false;
    }
    // An abstract name starts with a NUL byte and is exactly as long as given.
    const size_t offset = abstract ? 1 : 0;
    std::memcpy(parsed.socketAddress.sun_path + offset, name.data(), name.size());
    // Only used bytes count: "@x" gives offsetof(sun_path) + 2, the leading NUL and x, and "/a"
    // gives offsetof(sun_path) + 3, the trailing NUL being already zero from the value-initialised
    // address.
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
    return addressInDirectory(defaultManagerDirectory(), address, why);
}

bool resolveClientAddresses(std::vector<ManagerAddress>* addresses, std::string* why) {
    // Slot zero is the user's own address, so it is tried before the system's.
    addresses->resize(1);
    if (!resolveManagerAddress(&addresses->front(), why)) return false;
    if (std::getenv(kManagerAddressVariable) != nullptr || ::geteuid() == 0) return true;
    ManagerAddress system;
    if (!addressInDirectory(kSystemManagerDirectory, &system, why)) return false;
    // Marks the fallback so that both the directory's owner and the manager's uid must be root,
    // not merely this user.
    system.rootOnly = true;
    addresses->push_back(std::move(system));
    return true;
}

std::string whyNotPrivate(const std::string& directory, bool rootOnly) {
    struct stat info;
    if (::lstat(directory.c_str(), &info) != 0) return directory + ": " + std::strerror(errno);
    const std::string notPrivate = directory + " is not a private directory (";
    if (S_ISLNK(info.st_mode)) return notPrivate + "a symbolic link)";
    if (!S_ISDIR(info.st_mode)) return notPrivate + "not a directory)";
    // Root's ownership always passes; this user's passes only when rootOnly is false, so uid 7
    // checking its own directory with rootOnly set gets "owned by uid 7".
    if (info.st_uid != 0 && (rootOnly || info.st_uid != ::geteuid())) {
        return notPrivate + "owned by uid " + std::to_string(info.st_uid) + ")";
    }
    // Group or world write permission fails even with the right owner, since another user could
    // then replace the socket.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return notPrivate + "others may write to it)";
    return std::string();
}

UniqueFd connectToManager(const ManagerAddress& address, std::string* why) {
    std::string ignored;
    if (why == nullptr) why = &ignored;
    *why = "no service manager listens at " + address.text;
    if (!address.trustedParent.empty()) {
        struct stat info;
        // No directory there is simply no manager.
        if (::lstat(address.trustedParent.c_str(), &info) != 0 && errno == ENOENT) {
            return UniqueFd();
        }
        // Any other lstat failure falls through, and whyNotPrivate repeats the lstat and reports
        // its errno.
        const std::string untrusted = whyNotPrivate(address.trustedParent, address.rootOnly);
        if (!untrusted.empty()) {
            *why = "not trying " + address.text + ": " + untrusted;
            return UniqueFd();
        }
    }
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        *why = std::string("cannot make a socket: ") + std::strerror(errno);
        return UniqueFd();
    }
    // A non-blocking connect fails at once when nothing listens. It says
    // EAGAIN only while the listener's backlog is full: a busy manager is
    // given a moment, not an endless wait.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.socketAddress),
                      address.length) == 0) {
            return socket;
        }
        // EACCES keeps its own message, and the return that follows ends the attempts.
        if (errno == EACCES) {
            *why = "uid " + std::to_string(::geteuid()) + " may not open " + address.text +
                   " (a manager there serves other users when started with --public)";
        }
        if (errno != EAGAIN && errno != EINTR) return UniqueFd();
        // At most 100 tries 10 ms apart, so a full backlog is waited on for roughly one second
        // before giving up.
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    *why = "the service manager at " + address.text + " has no room for another connection";
    return UniqueFd();
}

UniqueFd connectTrustedManager(const ManagerAddress& address, Credentials* manager,
                               std::string* why) {
    UniqueFd socket = connectToManager(address, why);
    if (!socket.valid()) return UniqueFd();
    if (!peerCredentials(socket.get(), manager)) {
        *why = "cannot tell who runs the service manager at " + address.text;
        return UniqueFd();
    }
    // The same owner rule as whyNotPrivate, applied to the process that holds the socket: root
    // always passes, this user only when rootOnly is false.
    if (manager->uid != 0 && (address.rootOnly || manager->uid != ::geteuid())) {
        *why = "the service manager at " + address.text + " runs as uid " +
               std::to_string(manager->uid) +
               (address.rootOnly ? ", not root" : ", neither root nor this user");
        return UniqueFd();
    }
    return socket;
}

}  // namespace parcall
