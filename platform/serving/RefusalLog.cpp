// SPDX-License-Identifier: Apache-2.0
#include "platform/serving/RefusalLog.h"

#include <algorithm>
#include <string>

namespace parcall {
namespace {

// 12345 as "12,345": counts of a flood are long.
std::string groupedDigits(uint64_t number) {
    // Inserts a comma every three digits from the right: "1234567" gets one before "567", then
    // before "234", giving "1,234,567".
    std::string digits = std::to_string(number);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

}  // namespace

void RefusalLog::refused(const Credentials& who, const char* why, Clock::time_point now) {
    // When the table is full, a user not already in it is counted in others_, so memory stays
    // bounded however many users are refused.
    Window* window = windowOf(who.uid, now);
    const bool ownWindow = window != nullptr;
    if (!ownWindow) window = &others_;
    // Within an open window only the count grows and nothing is written.
    if (isOpen(*window, now)) {
        ++window->refusals;
        return;
    }
    // The finished window's count includes its first refusal, which was already logged in full, so
    // a count of 1 adds nothing and is not written.
    if (window->refusals > 1) logCount(*window, ownWindow ? &who : nullptr, now);
    window->opened = now;
    window->refusals = 1;
    std::fprintf(out_, "%s: refused a connection (pid %d, uid %u): %s\n", logName_,
                 static_cast<int>(who.pid), static_cast<unsigned>(who.uid), why);
}

RefusalLog::Window* RefusalLog::windowOf(uid_t uid, Clock::time_point now) {
    auto found = users_.find(uid);
    if (found != users_.end()) return &found->second;
    // Only a full table is swept. A known user's window is returned even if it has expired, since
    // refused checks that itself.
    if (users_.size() >= kMostUsers) closeExpiredWindows(now);
    if (users_.size() >= kMostUsers) return nullptr;
    return &users_[uid];
}

void RefusalLog::closeExpiredWindows(Clock::time_point now) {
    // Once a window at most: a crowd of users refused at once would
    // otherwise make every refusal walk the whole table.
    if (lastSweep_ != Clock::time_point{} && now - lastSweep_ < window_) return;
    lastSweep_ = now;
    // Expired windows are removed, and their pending counts are written first so none is lost.
    for (auto entry = users_.begin(); entry != users_.end();) {
        if (isOpen(entry->second, now)) {
            ++entry;
            continue;
        }
        if (entry->second.refusals > 1) {
            const Credentials who{0, entry->first};
            logCount(entry->second, &who, now);
        }
        entry = users_.erase(entry);
    }
    if (!isOpen(others_, now) && others_.refusals > 1) {
        logCount(others_, nullptr, now);
        // Zeroing marks the shared window as closed, so its count is not written again by the next
        // refusal.
        others_.refusals = 0;
    }
}

// A window opened 59.6 s ago rounds to 60 s, and a span under half a second still shows as 1 s.
void RefusalLog::logCount(const Window& window, const Credentials* who, Clock::time_point now) {
    // To the nearest second, as a window just past its minute is "60 s".
    const auto seconds = std::max<long long>(
        std::chrono::round<std::chrono::seconds>(now - window.opened).count(), 1);
    const std::string count = groupedDigits(window.refusals);
    if (who != nullptr) {
        std::fprintf(out_, "%s: refused %s connections of uid %u in the last %lld s\n", logName_,
                     count.c_str(), static_cast<unsigned>(who->uid),
                     static_cast<long long>(seconds));
    } else {
        std::fprintf(out_, "%s: refused %s connections of other users in the last %lld s\n",
                     logName_, count.c_str(), static_cast<long long>(seconds));
    }
}

}  // namespace parcall
