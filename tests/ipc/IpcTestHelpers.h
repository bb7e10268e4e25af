// SPDX-License-Identifier: Apache-2.0
// Shared by the IPC tests: services in forked children, acting as another
// user, references over a connection of their own, and waiting for what
// another process does in its own time.
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "ManagerConnections.h"
#include "TestSupport.h"
#include "gtest/gtest.h"
#include "platform/LocalObject.h"
#include "platform/client/ManagerClient.h"
#include "platform/client/RemoteObject.h"
#include "platform/service/ServiceHost.h"
#include "svcdemo/TestDoubles.h"

namespace parcall::testing {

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

// A test with a private manager of its own.
class PlatformTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(platform_.ok()); }

    sp<ServiceManager> client() { return testsupport::connectToAddress(platform_.address()); }
    // `name` looked up by a client of its own.
    sp<IBinder> lookUp(const char* name) { return client()->lookUpService(String16(name)); }

    testsupport::PrivatePlatform platform_;
};

// A reference to object `objectId` over a connection of its own.
inline sp<IBinder> remoteObject(UniqueFd connection, int32_t objectId = 1,
                                ClientTimeouts timeouts = {}) {
    return new RemoteObject(new ServiceConnection(std::move(connection)), objectId,
                            String16("test"), timeouts);
}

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
    // Sends `signal` (0: none, only waits) and returns how the child ended:
    // its exit code, or 128 and the signal that killed it, as a shell has it.
    int stop(int signal) {
        int waitStatus = 0;
        if (pid_ <= 0 || ::kill(pid_, signal) != 0 || ::waitpid(pid_, &waitStatus, 0) != pid_) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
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
              sp<ServiceManager> manager = testsupport::connectToAddress(address);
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
    int stop(int signal) { return child_.stop(signal); }

  private:
    ForkedChild child_;
};

// What parcall lists for svcdemo's default set.
constexpr char kDefaultListing[] =
    "Found 4 services:\n"
    "0\tcalculator: [demo.ICalculator]\n"
    "1\techo: [demo.IEcho]\n"
    "2\tlauncher: [demo.ILauncher]\n"
    "3\tsettings: [demo.ISettings]\n";

// A service that replies with the request's bytes, silently.
inline sp<LocalObject> newMirror() {
    return new demo::RawEchoService(String16("test.IMirror"));
}

}  // namespace parcall::testing
