// SPDX-License-Identifier: Apache-2.0
// Poller: a level-triggered epoll set, the heart of every event loop here.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <vector>

#include "platform/wire/UniqueFd.h"

namespace parcall {

class Poller {
  public:
    Poller() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

    bool valid() const { return epoll_.valid(); }
    // Readable while any watched descriptor has an event: another loop can
    // wait on the whole set through it.
    int descriptor() const { return epoll_.get(); }
    bool add(int fd, uint32_t events, uint64_t key) {
        return control(EPOLL_CTL_ADD, fd, events, key);
    }
    bool modify(int fd, uint32_t events, uint64_t key) {
        return control(EPOLL_CTL_MOD, fd, events, key);
    }
    void remove(int fd) { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

    // Waits for events (timeout in ms, -1 for none); an interrupted wait
    // returns no events.
    const std::vector<epoll_event>& wait(int timeoutMs) {
        ready_.resize(64);
        const int count =
            ::epoll_wait(epoll_.get(), ready_.data(), static_cast<int>(ready_.size()), timeoutMs);
        ready_.resize(count > 0 ? static_cast<size_t>(count) : 0);
        return ready_;
    }

  private:
    bool control(int operation, int fd, uint32_t events, uint64_t key) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = key;
        return ::epoll_ctl(epoll_.get(), operation, fd, &event) == 0;
    }

    UniqueFd epoll_;
    std::vector<epoll_event> ready_;
};

}  // namespace parcall
