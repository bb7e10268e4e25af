// SPDX-License-Identifier: Apache-2.0
// svcmgrd: the service-manager daemon. Listens on the manager's address, or
// on the socket the system passed it, prints "ready" once it serves, and
// stays in the foreground until SIGTERM or SIGINT, removing the socket file
// it made on the way out. SIGHUP is ignored.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "ManagerDaemon.h"
#include "SocketActivation.h"
#include "platform/client/ManagerAddress.h"
#include "platform/process/StandardDescriptors.h"
#include "platform/process/StopSignals.h"
#include "platform/values/WholeNumber.h"

using namespace parcall;

namespace {

constexpr int kListenBacklog = 128;

const char kUsageHead[] =
    "Usage: svcmgrd [--address ADDR] [--public] [--allow-uid UID[:PATTERN]]...\n"
    "               [LIMIT N]...\n"
    "       svcmgrd -h|--help|--version\n"
    "Serves the registry of named services, on a socket the system passes\n"
    "(LISTEN_FDS) when there is one, else at the address.\n";
const char kLimitsHead[] = "Limits (the defaults in parentheses):\n";
const char kUsageTail[] =
    "The names root and the manager's own user registered stay theirs while the\n"
    "manager runs; others may list at most half of what the listing holds.\n";

struct Options {
    std::optional<std::string> address;  // unset: the default
    AccessPolicy policy;
    ManagerLimits limits;
    std::set<uid_t> unrestrictedUids;  // named by --allow-uid without a pattern
};

// UID or UID:PATTERN. A user named once without a pattern may register any
// name, whatever patterns it is given besides.
bool allowUser(const char* word, Options* options) {
    const std::string value = word;
    const size_t colon = value.find(':');
    // (uid_t)-1 stands for no user at all in the system's calls.
    const auto number = parseWholeNumber(value.substr(0, colon).c_str(), uid_t(-1) - 1ul);
    if (!number) {
        std::fprintf(stderr, "svcmgrd: not a user id: %s\n", value.substr(0, colon).c_str());
        return false;
    }
    const uid_t uid = static_cast<uid_t>(*number);
    options->policy.allowedUids.insert(uid);
    if (colon == std::string::npos) {
        options->unrestrictedUids.insert(uid);
        return true;
    }
    if (colon + 1 == value.size()) {
        std::fprintf(stderr, "svcmgrd: an empty name pattern matches no name: %s\n", value.c_str());
        return false;
    }
    if (uid == 0 || uid == ::geteuid()) {
        std::fprintf(stderr,
                     "svcmgrd: root and the manager's own user register any name; "
                     "no pattern restricts them: %s\n",
                     value.c_str());
        return false;
    }
    options->policy.namePatterns[uid].push_back(value.substr(colon + 1));
    return true;
}

void printUsage();

// An option as --help shows it and as it is parsed. A limit (`most` above
// 0) takes a number from 1 to `most` of `unit` for `setLimit`; every other
// option does what `apply` does, which is false on a bad value.
struct Option {
    const char* names;  // ", " between two names of one option
    const char* value;  // what --help calls its value; null when it takes none
    const char* help;   // each line after the first starts at the help's column
    bool (*apply)(const char* value, Options* options);
    const char* unit = nullptr;
    unsigned long most = 0;
    void (*setLimit)(ManagerLimits* limits, unsigned long value) = nullptr;
};

// In the order of --help. The listing of every name must fit one frame,
// which bounds the registry long before the limits do.
const Option kOptions[] = {
    {"--address", "ADDR",
     "listen at ADDR: a socket path, or @name for the abstract\n"
     "namespace (default: PARCALL_SERVICE_MANAGER, else a socket\n"
     "in a directory private to the user)",
     [](const char* value, Options* options) {
         options->address = value;
         return true;
     }},
    {"--public", nullptr,
     "let any user connect, look up, list and call; only root,\n"
     "the manager's own user and --allow-uid users register",
     [](const char*, Options* options) {
         options->policy.isPublic = true;
         return true;
     }},
    {"--allow-uid", "UID[:PATTERN]",
     "also let user UID connect and register services (root\n"
     "and the manager's own user always may); repeatable.\n"
     "With :PATTERN (repeatable), UID registers only names\n"
     "that match one: * any run of bytes, ? any one byte,\n"
     "[...] one byte of a set, \\ quotes the next, all on the\n"
     "whole name in UTF-8; given once without one, UID\n"
     "registers any name",
     allowUser},
    {"-h, --help", nullptr, "print this text and exit",
     [](const char*, Options*) {
         printUsage();
         std::exit(0);
         return true;
     }},
    {"--version", nullptr, "print the version and exit",
     [](const char*, Options*) {
         std::puts("svcmgrd " PARCALL_VERSION);
         std::exit(0);
         return true;
     }},
    {"--max-names-per-peer", "N", "names one process may register (64)", nullptr, "names", 1000000,
     [](ManagerLimits* limits, unsigned long value) { limits->maxRegistrationsPerPeer = value; }},
    {"--max-names-per-user", "N", "names one user's processes may register (1024)", nullptr,
     "names", 1000000,
     [](ManagerLimits* limits, unsigned long value) { limits->maxNamesPerUser = value; }},
    {"--max-connections", "N",
     "connections of users not allowed to register,\n"
     "together (1024)",
     nullptr, "connections", 1000000,
     [](ManagerLimits* limits, unsigned long value) { limits->serving.maxUntrustedPeers = value; }},
    {"--max-connections-per-user", "N", "connections of one user (256)", nullptr, "connections",
     1000000,
     [](ManagerLimits* limits, unsigned long value) { limits->serving.maxPeersPerUser = value; }},
    {"--max-bytes-per-user", "N",
     "bytes held for one user's requests and replies\n"
     "(4194304)",
     nullptr, "bytes", 1ul << 30,
     [](ManagerLimits* limits, unsigned long value) { limits->serving.maxBytesPerUser = value; }},
    {"--max-descriptors-per-user", "N",
     "handed-over connections waiting on one user's\n"
     "behalf (64)",
     nullptr, "descriptors", 1000000,
     [](ManagerLimits* limits, unsigned long value) {
         limits->serving.maxDescriptorsPerUser = value;
     }},
    {"--frame-timeout", "MS", "time a peer has to finish a frame it began (10000)", nullptr,
     "milliseconds", 3600000,
     [](ManagerLimits* limits, unsigned long value) {
         limits->serving.frameTimeout = std::chrono::milliseconds(value);
     }},
    {"--refusal-log-interval", "MS",
     "log one refused connection of a user in this\n"
     "time, and count the rest (60000)",
     nullptr, "milliseconds", 86400000,
     [](ManagerLimits* limits, unsigned long value) {
         limits->serving.refusalLogWindow = std::chrono::milliseconds(value);
     }},
};

// Where the help of an option starts in --help; the limits' names are longer.
constexpr size_t kHelpColumn = 20;
constexpr size_t kLimitHelpColumn = 32;

bool isLimit(const Option& option) {
    return option.most != 0;
}

// The names and value at the left, the help from `column` on; names too
// wide for the column put the help on a line of its own.
void printOptionHelp(const Option& option, size_t column) {
    std::string text = std::string("  ") + option.names;
    if (option.value != nullptr) text += std::string(" ") + option.value;
    if (text.size() + 2 > column) text += "\n" + std::string(column, ' ');
    text.resize(std::max(text.size(), column), ' ');
    for (const char* at = option.help; *at != '\0'; ++at) {
        text += *at;
        if (*at == '\n') text.append(column, ' ');
    }
    text += '\n';
    std::fputs(text.c_str(), stdout);
}

void printUsage() {
    std::fputs(kUsageHead, stdout);
    for (const Option& option : kOptions) {
        if (!isLimit(option)) printOptionHelp(option, kHelpColumn);
    }
    std::fputs(kLimitsHead, stdout);
    for (const Option& option : kOptions) {
        if (isLimit(option)) printOptionHelp(option, kLimitHelpColumn);
    }
    std::fputs(kUsageTail, stdout);
}

bool isNamed(const Option& option, const std::string& word) {
    const std::string names = option.names;
    const size_t comma = names.find(", ");
    return word == names.substr(0, comma) ||
           (comma != std::string::npos && word == names.substr(comma + 2));
}

const Option* findOption(const std::string& word) {
    for (const Option& option : kOptions) {
        if (isNamed(option, word)) return &option;
    }
    return nullptr;
}

bool applyLimit(const Option& limit, const char* text, ManagerLimits* limits) {
    const auto value = parseWholeNumber(text, limit.most);
    if (!value || *value == 0) {
        std::fprintf(stderr, "svcmgrd: not a number of %s from 1 to %lu: %s\n", limit.unit,
                     limit.most, text);
        return false;
    }
    limit.setLimit(limits, *value);
    return true;
}

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const Option* option = findOption(word);
        if (option == nullptr) {
            std::fprintf(stderr, "svcmgrd: unknown option '%s'\nTry 'svcmgrd --help'.\n",
                         word.c_str());
            return false;
        }
        if (option->value != nullptr && i + 1 >= argc) {
            std::fprintf(stderr, "svcmgrd: %s needs a value\n", word.c_str());
            return false;
        }
        const char* value = option->value != nullptr ? argv[++i] : nullptr;
        const bool applied = isLimit(*option) ? applyLimit(*option, value, &options->limits)
                                              : option->apply(value, options);
        if (!applied) return false;
    }
    for (uid_t uid : options->unrestrictedUids) options->policy.namePatterns.erase(uid);
    return true;
}

// The default address's directory is made private to us, or, for a public
// manager, one that others may pass through but not write. One that exists
// but others could write is refused rather than trusted.
bool prepareDirectory(const std::string& directory, bool isPublic) {
    const mode_t mode = isPublic ? 0755 : 0700;
    if (::mkdir(directory.c_str(), mode) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "svcmgrd: cannot create %s: %s\n", directory.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (!isPrivateDirectory(directory)) {
        std::fprintf(stderr, "svcmgrd: %s is not a directory private to this user\n",
                     directory.c_str());
        return false;
    }
    if (isPublic && ::chmod(directory.c_str(), mode) != 0) {
        std::fprintf(stderr, "svcmgrd: cannot open %s to other users: %s\n", directory.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

bool bindTo(int socket, const ManagerAddress& address) {
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address.socketAddress),
                  address.length) == 0;
}

// The socket file at `path`, if that is what is there: its inode, else 0.
ino_t socketFileAt(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return 0;
    return info.st_ino;
}

// Binds, taking over a socket file that a manager which died left behind,
// but never one that a live manager is serving, and never anything that is
// not a socket (a file, a directory, a symbolic link): that stays, and the
// manager does not start. The socket file's inode goes to `boundFile`.
UniqueFd listenAt(const ManagerAddress& address, bool isPublic, ino_t* boundFile) {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) return UniqueFd();
    // The socket file gets its mode from the umask as it is made: open to
    // every user for a public manager, to its own user only otherwise.
    const mode_t previousMask = ::umask(isPublic ? 0111 : 0177);
    bool bound = bindTo(listener.get(), address);
    const char* why = bound ? nullptr : std::strerror(errno);
    if (!bound && errno == EADDRINUSE && !address.path.empty()) {
        if (socketFileAt(address.path) == 0) {
            why = "something other than a socket is there; it is left as it is";
        } else if (connectToManager(address).valid()) {
            why = "another service manager is listening there";
        } else {
            ::unlink(address.path.c_str());
            bound = bindTo(listener.get(), address);
            why = bound ? nullptr : std::strerror(errno);
        }
    } else if (!bound && errno == EADDRINUSE) {
        why = "another service manager is listening there";
    }
    ::umask(previousMask);
    if (!bound || ::listen(listener.get(), kListenBacklog) != 0) {
        std::fprintf(stderr, "svcmgrd: cannot listen at %s: %s\n", address.text.c_str(),
                     why != nullptr ? why : std::strerror(errno));
        return UniqueFd();
    }
    if (!address.path.empty()) *boundFile = socketFileAt(address.path);
    return listener;
}

// The socket to serve on: the one the system passed when it started us on
// demand, else our own at `address`. Only a socket file we bound ourselves
// is ours to remove on the way out (its inode goes to `boundFile`): a
// passed one stays for the next start.
UniqueFd acquireListener(const ManagerAddress& address, bool isPublic, ino_t* boundFile) {
    UniqueFd passed;
    std::string why;
    if (!takeActivatedListener(&passed, &why)) {
        std::fprintf(stderr, "svcmgrd: %s\n", why.c_str());
        return UniqueFd();
    }
    if (passed.valid()) return passed;
    if (!address.trustedParent.empty() && !prepareDirectory(address.trustedParent, isPublic)) {
        return UniqueFd();
    }
    return listenAt(address, isPublic, boundFile);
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
    if (!ensureStandardDescriptors()) return 1;
    // Any peer can make the manager log; a log nobody reads costs lines only.
    ignoreBrokenPipes();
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
    // A hang-up (the terminal it ran in closed, or a habit of asking
    // daemons to reload) is no reason to drop every registration; there is
    // no file to reopen, since the log is standard error.
    ::signal(SIGHUP, SIG_IGN);
    UniqueFd stop = openStopSignalDescriptor();
    if (!stop.valid()) {
        std::perror("svcmgrd: signalfd");
        return 1;
    }
    ino_t socketFile = 0;
    UniqueFd listener = acquireListener(address, options.policy.isPublic, &socketFile);
    if (!listener.valid()) return 1;

    ManagerDaemon daemon(std::move(listener), std::move(options.policy), options.limits);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    const bool served = daemon.run(stop.get());
    // Only the file this manager made: another may have replaced it since.
    if (socketFile != 0 && socketFileAt(address.path) == socketFile) {
        ::unlink(address.path.c_str());
    }
    return served ? 0 : 1;
}
