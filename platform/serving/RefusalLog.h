// SPDX-License-Identifier: Apache-2.0
// RefusalLog: the log lines of refused connections, at a bounded rate.
//
// A user refused at the door may connect again at once, as often as it
// likes; were every refusal a line, it could fill the log and keep this
// process busy writing it. So each user's first refusal in a window is
// logged in full and the rest are counted; the user's next refusal after
// the window first says how many there were in all ("refused 12,345
// connections of uid 1000 in the last 60 s"). The table of users is
// bounded: past it, the users not in it share one window and one count.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "platform/wire/Credentials.h"

namespace parcall {

class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;

    // Users with a window of their own, at most.
    static constexpr size_t kMostUsers = 256;

    // `logName` begins every line, written to `out`.
    RefusalLog(const char* logName, std::chrono::milliseconds window, std::FILE* out = stderr)
        : logName_(logName), window_(window), out_(out) {}

    // `who` was refused for `why`, at `now`.
    void refused(const Credentials& who, const char* why, Clock::time_point now = Clock::now());

  private:
    struct Window {
        Clock::time_point opened;
        uint64_t refusals = 0;  // 0: no window open yet
    };

    Window* windowOf(uid_t uid, Clock::time_point now);
    void closeExpiredWindows(Clock::time_point now);
    bool isOpen(const Window& window, Clock::time_point now) const {
        return window.refusals != 0 && now - window.opened < window_;
    }
    void logCount(const Window& window, const Credentials* who, Clock::time_point now);

    const char* logName_;
    std::chrono::milliseconds window_;
    std::FILE* out_;
    std::unordered_map<uid_t, Window> users_;
    Window others_;
    Clock::time_point lastSweep_{};
};

}  // namespace parcall
