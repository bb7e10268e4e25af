// svcmgrd: the service-manager daemon. Listens on the manager's address, or
// on the socket the system passed it, prints "ready" once it serves, and
// stays in the foreground until SIGTERM or SIGINT, removing the socket file
// it made on the way out.
#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "ManagerDaemon.h"
#include "SocketActivation.h"
#include "platform/ManagerAddress.h"
#include "platform/StopSignals.h"

using namespace parcall;

namespace {

constexpr int kListenBacklog = 128;

const char kUsage[] =
    "Usage: svcmgrd [--address ADDR] [--allow-uid UID]... [--max-names-per-peer N]\n"
    "       svcmgrd -h|--help|--version\n"
    "Serves the registry of named services, on a socket the system passes\n"
    "(LISTEN_FDS) when there is one, else at the address.\n"
    "  --address ADDR    listen at ADDR: a socket path, or @name for the abstract\n"
    "                    namespace (default: PARCALL_SERVICE_MANAGER, else a socket\n"
    "                    in a directory private to the user)\n"
    "  --allow-uid UID   also let user UID register services (root and the\n"
    "                    manager's own user always may); repeatable\n"
    "  --max-names-per-peer N\n"
    "                    let one process register at most N names (default 64)\n"
    "  -h, --help        print this text and exit\n"
    "  --version         print the version and exit\n";

struct Options {
    std::optional<std::string> address;  // unset: the default
    RegistrationPolicy policy;
    ManagerLimits limits;
};

// A whole decimal number below `bound`, and nothing else: strtoul alone
// would take leading blanks and a sign, and wrap "-5" round to a large uid.
bool parseNumber(const char* text, unsigned long bound, unsigned long* number) {
    if (text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    *number = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && *number < bound;
}

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool takesValue =
            word == "--address" || word == "--allow-uid" || word == "--max-names-per-peer";
        if (takesValue && i + 1 >= argc) {
            std::fprintf(stderr, "svcmgrd: %s needs a value\n", word.c_str());
            return false;
        }
        if (word == "--address") {
            options->address = argv[++i];
        } else if (word == "--allow-uid") {
            unsigned long uid;
            if (!parseNumber(argv[++i], static_cast<uid_t>(-1), &uid)) {
                std::fprintf(stderr, "svcmgrd: not a user id: %s\n", argv[i]);
                return false;
            }
            options->policy.allowedUids.insert(static_cast<uid_t>(uid));
        } else if (word == "--max-names-per-peer") {
            // The listing of every name must fit one frame, which bounds the
            // registry long before this does.
            constexpr unsigned long kMostNames = 1000000;
            unsigned long names;
            if (!parseNumber(argv[++i], kMostNames + 1, &names) || names == 0) {
                std::fprintf(stderr, "svcmgrd: not a number of names from 1 to %lu: %s\n",
                             kMostNames, argv[i]);
                return false;
            }
            options->limits.maxRegistrationsPerPeer = names;
        } else if (word == "-h" || word == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (word == "--version") {
            std::puts("svcmgrd " PARCALL_VERSION);
            std::exit(0);
        } else {
            std::fprintf(stderr, "svcmgrd: unknown option '%s'\nTry 'svcmgrd --help'.\n",
                         word.c_str());
            return false;
        }
    }
    return true;
}

// The default address's directory is made private to us; one that exists
// but others could write is refused rather than trusted.
bool prepareDirectory(const std::string& directory) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "svcmgrd: cannot create %s: %s\n", directory.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (!isPrivateDirectory(directory)) {
        std::fprintf(stderr, "svcmgrd: %s is not a directory private to this user\n",
                     directory.c_str());
        return false;
    }
    return true;
}

bool bindTo(int socket, const ManagerAddress& address) {
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address.socketAddress),
                  address.length) == 0;
}

// Binds, taking over a socket file that a manager which died left behind,
// but never one that a live manager is serving.
UniqueFd listenAt(const ManagerAddress& address) {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) return UniqueFd();
    bool bound = bindTo(listener.get(), address);
    if (!bound && errno == EADDRINUSE && !address.path.empty() &&
        !connectToManager(address).valid()) {
        ::unlink(address.path.c_str());
        bound = bindTo(listener.get(), address);
    }
    if (!bound) {
        std::fprintf(stderr, "svcmgrd: cannot listen at %s: %s\n", address.text.c_str(),
                     errno == EADDRINUSE ? "another service manager is listening there"
                                         : std::strerror(errno));
        return UniqueFd();
    }
    if (::listen(listener.get(), kListenBacklog) != 0) {
        std::fprintf(stderr, "svcmgrd: cannot listen at %s: %s\n", address.text.c_str(),
                     std::strerror(errno));
        return UniqueFd();
    }
    return listener;
}

// The socket to serve on: the one the system passed when it started us on
// demand, else our own at `address`. Only a socket file we bound ourselves
// is ours to remove on the way out (`ownsSocketFile`): a passed one stays
// for the next start.
UniqueFd acquireListener(const ManagerAddress& address, bool* ownsSocketFile) {
    UniqueFd passed;
    std::string why;
    if (!takeActivatedListener(&passed, &why)) {
        std::fprintf(stderr, "svcmgrd: %s\n", why.c_str());
        return UniqueFd();
    }
    if (passed.valid()) return passed;
    if (!address.trustedParent.empty() && !prepareDirectory(address.trustedParent)) {
        return UniqueFd();
    }
    UniqueFd own = listenAt(address);
    *ownsSocketFile = own.valid() && !address.path.empty();
    return own;
}

// Every peer costs a descriptor, and so does every connection waiting to be
// handed over: take all the descriptors the system allows us.
void raiseDescriptorLimit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) return 2;

    ManagerAddress address;
    std::string why;
    const bool parsed = options.address ? parseManagerAddress(*options.address, &address, &why)
                                        : resolveManagerAddress(&address, &why);
    if (!parsed) {
        std::fprintf(stderr, "svcmgrd: bad address: %s\n", why.c_str());
        return 2;
    }

    raiseDescriptorLimit();
    UniqueFd stop = openStopSignalDescriptor();
    if (!stop.valid()) {
        std::perror("svcmgrd: signalfd");
        return 1;
    }
    bool ownsSocketFile = false;
    UniqueFd listener = acquireListener(address, &ownsSocketFile);
    if (!listener.valid()) return 1;

    ManagerDaemon daemon(std::move(listener), std::move(options.policy), options.limits);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    const bool served = daemon.run(stop.get());
    if (ownsSocketFile) ::unlink(address.path.c_str());
    return served ? 0 : 1;
}
