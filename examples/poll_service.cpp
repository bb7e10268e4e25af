// SPDX-License-Identifier: Apache-2.0
// A service that keeps its own event loop: a plain poll() over a timer that
// ticks ten times a second, the stop signals, and the descriptor through
// which the platform says that transactions wait. It registers "ticker";
// code 1 replies with the number of ticks so far. On SIGTERM or SIGINT it
// prints the count and exits 0.
//
//   poll_service > ticker.out &
//   until grep -qx ready ticker.out; do sleep 0.1; done
//   parcall call ticker 1
//   kill %1
//
// The same shape fits any loop that can watch a descriptor for reading:
// add servingDescriptor() to it and call serveReady() when it is readable.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/LocalObject.h"
#include "platform/Parcel.h"
#include "platform/ServiceManager.h"
#include "platform/Status.h"
#include "platform/String16.h"
#include "platform/TextOutput.h"

using namespace parcall;

namespace {

constexpr uint32_t TICKS = 1;

class TickerService : public LocalObject {
  public:
    explicit TickerService(const uint64_t& ticks)
        : LocalObject(String16("example.ITicker")), ticks_(ticks) {}

  protected:
    // Runs inside serveReady(), on the loop's thread: it may read the count
    // without a lock.
    Status handleTransaction(uint32_t code, const Parcel&, Parcel* reply, uint32_t) override {
        if (code != TICKS) return STATUS_UNKNOWN_CODE;
        return reply->writeInt32(static_cast<int32_t>(ticks_));
    }

  private:
    const uint64_t& ticks_;
};

// The stop signals as a descriptor: this loop is the process's, so the
// signals are too.
int stopSignalDescriptor() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    return signalfd(-1, &signals, SFD_CLOEXEC);
}

int tenTimesASecond() {
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const itimerspec every{{0, 100000000}, {0, 100000000}};
    timerfd_settime(timer, 0, &every, nullptr);
    return timer;
}

}  // namespace

int main() {
    sp<ServiceManager> manager = defaultServiceManager();
    if (manager == nullptr) {
        aerr << "poll_service: no service manager\n";
        return 1;
    }
    uint64_t ticks = 0;
    if (manager->registerService(String16("ticker"), new TickerService(ticks)) != STATUS_OK) {
        aerr << "poll_service: cannot register \"ticker\"\n";
        return 1;
    }
    enum { SERVICE, TIMER, STOP };
    pollfd watched[3] = {{manager->servingDescriptor(), POLLIN, 0},
                         {tenTimesASecond(), POLLIN, 0},
                         {stopSignalDescriptor(), POLLIN, 0}};
    for (const pollfd& each : watched) {
        if (each.fd < 0) {
            aerr << "poll_service: cannot set up the loop\n";
            return 1;
        }
    }
    aout << "ready\n";
    aout.flush();

    for (;;) {
        if (poll(watched, 3, -1) < 0) continue;  // a signal: poll again
        if (watched[TIMER].revents & POLLIN) {
            uint64_t expirations;
            if (read(watched[TIMER].fd, &expirations, sizeof expirations) > 0) ticks += expirations;
        }
        if (watched[SERVICE].revents & POLLIN) {
            const Status status = manager->serveReady();
            if (status != STATUS_OK) {
                aerr << "poll_service: serving ended: " << statusName(status) << '\n';
                return 1;
            }
        }
        if (watched[STOP].revents & POLLIN) break;
    }
    aout << "ticks: " << ticks << '\n';
    return 0;
}
