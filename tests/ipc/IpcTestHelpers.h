// Shared by the IPC tests: a platform client bound to a private manager, a
// raw peer that speaks frames byte by byte, well-formed or not, services in
// forked children, and what /proc tells about another process.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Connection.h"
#include "platform/LocalObject.h"
#include "platform/ManagerAddress.h"
#include "platform/ManagerClient.h"
#include "platform/RemoteObject.h"

namespace parcall::testing {

// A manager client for `address`, as defaultServiceManager() would give for
// it, without touching the environment.
inline sp<ServiceManager> connectToAddress(const std::string& address) {
    ManagerAddress parsed;
    std::string why;
    if (!parseManagerAddress(address, &parsed, &why)) return nullptr;
    return connectServiceManager(parsed, &why);
}

// Open descriptors of process `pid` (with the directory's own two entries).
inline size_t openDescriptorCount(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return 0;
    size_t count = 0;
    while (::readdir(directory) != nullptr) ++count;
    ::closedir(directory);
    return count;
}

// A memory figure of process `pid` from /proc/PID/status in KiB: "VmRSS"
// (resident now) or "VmHWM" (the peak of that); 0 when unknown.
inline size_t memoryKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::stoul(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// Under AddressSanitizer a process keeps what it frees for a while and pads
// every allocation, so its memory figures say little about the code's own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// A new directory of the test's own under /tmp; "" if none can be made.
inline std::string temporaryDirectory() {
    char pattern[] = "/tmp/parcall-test-XXXXXX";
    return ::mkdtemp(pattern) ? pattern : "";
}

// Polls `condition` for up to five seconds; for effects another process
// produces in its own time.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline std::vector<uint8_t> frameBytes(uint32_t type, const std::vector<uint8_t>& payload,
                                       uint32_t announcedLength) {
    // Sized once and filled in place: GCC 12 misreads an insert after the
    // header as writing out of bounds.
    std::vector<uint8_t> bytes(kFrameHeaderSize + payload.size());
    encodeFrameHeader(bytes.data(), static_cast<FrameType>(type), announcedLength);
    std::copy(payload.begin(), payload.end(), bytes.begin() + kFrameHeaderSize);
    return bytes;
}

inline std::vector<uint8_t> parcelBytes(const Parcel& parcel) {
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// What a lookup's reply says after its status: the host id of the object's
// process and the object's id there; false when it says neither.
inline bool readFound(const Frame& reply, int64_t* hostId, int32_t* objectId) {
    if (reply.payload.size() < kReplyPrefixSize) return false;
    Parcel found;
    found.setData(reply.payload.data() + kReplyPrefixSize, reply.payload.size() - kReplyPrefixSize);
    *hostId = found.readInt64();
    *objectId = found.readInt32();
    return !found.isMalformed() && found.dataAvail() == 0;
}

// A reference to object `objectId` over a connection of its own.
inline sp<IBinder> remoteObject(UniqueFd connection, int32_t objectId = 1,
                                ClientTimeouts timeouts = {}) {
    return new RemoteObject(new ServiceConnection(std::move(connection)), objectId,
                            String16("test"), timeouts);
}

// One connection to the manager, driven by hand.
class RawPeer {
  public:
    explicit RawPeer(const std::string& address) {
        ManagerAddress parsed;
        std::string why;
        if (parseManagerAddress(address, &parsed, &why)) socket_ = connectToManager(parsed);
    }

    bool connected() const { return socket_.valid(); }
    int fd() const { return socket_.get(); }

    // Sends raw bytes, with `passed` as SCM_RIGHTS when it is a descriptor.
    bool send(const std::vector<uint8_t>& bytes, int passed = -1) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = sendWithDescriptor(socket_.get(), bytes.data() + sent,
                                                 bytes.size() - sent, sent == 0 ? passed : -1);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    pollfd room{socket_.get(), POLLOUT, 0};
                    if (::poll(&room, 1, 5000) <= 0) return false;
                    continue;
                }
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    bool sendFrame(uint32_t type, const std::vector<uint8_t>& payload, int passed = -1) {
        return send(frameBytes(type, payload, static_cast<uint32_t>(payload.size())), passed);
    }

    // The status of the next reply; `attached` receives a handed-over socket
    // and `reply` the whole frame. STATUS_PEER_GONE when the manager closed
    // the connection instead.
    Status receiveReplyStatus(UniqueFd* attached = nullptr, Frame* reply = nullptr) {
        Connection connection(UniqueFd(::dup(socket_.get())), true);
        Frame frame;
        const Status status = connection.receiveFrameBefore(
            std::chrono::steady_clock::now() + std::chrono::seconds(5), &frame);
        if (status != STATUS_OK) return status;
        if (attached != nullptr) *attached = connection.takeDescriptor();
        if (frame.type != FrameType::Reply || frame.payload.size() < 4) return STATUS_BAD_MESSAGE;
        int32_t replyStatus;
        std::memcpy(&replyStatus, frame.payload.data(), sizeof replyStatus);
        if (reply != nullptr) *reply = std::move(frame);
        return replyStatus;
    }

    // What a lookup found: the object's process and its id there, and the
    // connection handed over with it, if any.
    struct Found {
        bool ok = false;
        int64_t hostId = 0;
        int32_t objectId = 0;
        UniqueFd connection;
    };

    // Looks `name` up naming the connections of `held` as kept, or, without
    // them, ending the request after the name.
    Found lookUp(const String16& name, const std::vector<int64_t>* held = nullptr) {
        Parcel payload;
        payload.writeString16(name);
        if (held != nullptr) {
            payload.writeInt32(static_cast<int32_t>(held->size()));
            for (int64_t hostId : *held) payload.writeInt64(hostId);
        }
        Found found;
        Frame reply;
        found.ok = sendFrame(static_cast<uint32_t>(FrameType::LookUp), parcelBytes(payload)) &&
                   receiveReplyStatus(&found.connection, &reply) == STATUS_OK &&
                   readFound(reply, &found.hostId, &found.objectId);
        return found;
    }

    // True when the manager closes this connection within a few seconds.
    bool closedByManager() {
        char byte;
        pollfd readable{socket_.get(), POLLIN, 0};
        if (::poll(&readable, 1, 5000) <= 0) return false;
        return ::recv(socket_.get(), &byte, 1, 0) == 0 || errno == ECONNRESET;
    }

  private:
    UniqueFd socket_;
};

// A forked child of the test: it becomes user `uid` if one is given (the
// test must run as root), then runs `body(report)`, which tells the parent
// one number through report() and may go on (to serve, or to hold what it
// opened). Once the body returns, the child waits. It is killed when this
// is dropped.
class ForkedChild {
  public:
    static constexpr uid_t kSameUser = static_cast<uid_t>(-1);

    template <typename Body>
    explicit ForkedChild(Body body, uid_t uid = kSameUser) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipeEnds[0]);
            if (uid != kSameUser &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                 ::setresuid(uid, uid, uid) != 0)) {
                ::_exit(1);
            }
            const int reportTo = pipeEnds[1];
            body([reportTo](int value) {
                if (::write(reportTo, &value, sizeof value) != sizeof value) ::_exit(1);
            });
            for (;;) ::pause();
        }
        ::close(pipeEnds[1]);
        report_.reset(pipeEnds[0]);
    }
    ~ForkedChild() { kill(); }

    pid_t pid() const { return pid_; }
    // The number the child reported; -1 if it ended without one, or took
    // more than 30 s.
    int report() const {
        if (!reported_) {
            pollfd readable{report_.get(), POLLIN, 0};
            if (::poll(&readable, 1, 30000) != 1 ||
                ::read(report_.get(), &value_, sizeof value_) != sizeof value_) {
                value_ = -1;
            }
            reported_ = true;
        }
        return value_;
    }
    // SIGKILL, as a crash or the out-of-memory killer ends a process.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    UniqueFd report_;
    mutable bool reported_ = false;
    mutable int value_ = -1;
};

// Another user for tests that act as one.
constexpr uid_t kNobody = 65534;

// Serves one object from a forked child of the test, for services the demo
// host does not offer; the child is killed when this is dropped.
class ForkedService {
  public:
    // `descriptorLimit`, when not 0, is the child's RLIMIT_NOFILE; `limits`,
    // when given, replace the ones the service would derive from it.
    ForkedService(const std::string& address, const std::string& name, sp<LocalObject> object,
                  rlim_t descriptorLimit = 0, std::optional<ServingLimits> limits = {})
        : child_([&](auto report) {
              const rlimit limit{descriptorLimit, descriptorLimit};
              if (descriptorLimit != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(1);
              sp<ServiceManager> manager = connectToAddress(address);
              if (manager == nullptr ||
                  manager->registerService(String16(name.c_str()), object) != STATUS_OK) {
                  ::_exit(1);
              }
              report(0);
              auto* client = static_cast<ManagerClient*>(manager.get());
              const Status served = client->serveTransactions(-1, limits.value_or(serviceLimits()));
              ::_exit(served == STATUS_OK ? 0 : 1);
          }) {}

    bool ready() const { return child_.report() == 0; }
    pid_t pid() const { return child_.pid(); }
    void kill() { child_.kill(); }

  private:
    ForkedChild child_;
};

// Replies with the request's bytes, silently.
class Mirror : public LocalObject {
  public:
    Mirror() : LocalObject(String16("test.IMirror")) {}

  protected:
    Status handleTransaction(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
        reply->setData(data.data(), data.dataSize());
        return STATUS_OK;
    }
};

}  // namespace parcall::testing
