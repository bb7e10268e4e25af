// SPDX-License-Identifier: Apache-2.0
#include "platform/service/ManagerRejoin.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/client/ClientTimeouts.h"
#include "platform/values/PrintableText.h"

namespace parcall {
namespace {

using Clock = std::chrono::steady_clock;

// The first wait after a failed try: a manager restarted by hand or by the
// system is usually back within a few of these.
constexpr std::chrono::milliseconds kFirstWait{100};
constexpr std::chrono::milliseconds kLongestWait{1000};

// The wait between tries is capped here; the variable named by kRejoinWaitVariable may lower the
// cap but never raise it, so 250 ms gives waits of 100, 200, 250, 250 and 5000 ms gives 1000.
std::chrono::milliseconds longestWait() {
    const auto chosen = waitFromEnvironment(kRejoinWaitVariable);
    return chosen ? std::min(*chosen, kLongestWait) : kLongestWait;
}

}  // namespace

// The Register payload holds the object's id as an int32, then the name as a String16.
Parcel registrationRequest(const Registration& registration) {
    Parcel payload;
    payload.writeInt32(registration.objectId);
    payload.writeString16(registration.name);
    return payload;
}

ManagerRejoin::ManagerRejoin(ManagerAddress address, std::vector<Registration> registrations)
    : address_(std::move(address)),
      registrations_(std::move(registrations)),
      longestWait_(longestWait()) {}

// Only the first loss logs and makes the next try due at once. A loss while already away backs off
// from the current wait instead. Clearing awaited_ keeps a late answer from matching a
// registration.
void ManagerRejoin::managerGone(const char* why) {
    awaited_.clear();
    connected_ = false;
    if (away_) return scheduleNextTry();
    away_ = true;
    wait_ = std::chrono::milliseconds(0);
    due_ = Clock::now();
    std::fprintf(stderr,
                 "%s: lost the service manager at %s%s%s; serving on, and registering %zu "
                 "names again when it is back\n",
                 program_invocation_short_name, address_.text.c_str(), why ? ": " : "",
                 why ? why : "", registrations_.size());
}

void ManagerRejoin::scheduleNextTry() {
    // The wait doubles from kFirstWait up to the cap: with a cap of 1000 ms, 100, 200, 400, 800,
    // 1000, 1000.
    wait_ =
        wait_.count() == 0 ? std::min(kFirstWait, longestWait_) : std::min(wait_ * 2, longestWait_);
    due_ = Clock::now() + wait_;
}

int ManagerRejoin::msUntilDue() const {
    // -1 means no try is pending: the manager is present, or a connection is open and registering.
    if (!away_ || connected_) return -1;
    return millisecondsUntil(due_);
}

UniqueFd ManagerRejoin::tryConnect(Credentials* manager) {
    // Nothing is tried before the due time, and the schedule is then left unchanged.
    if (msUntilDue() != 0) return UniqueFd();
    // Why a try failed is the same every time until the manager is back:
    // it is not logged again.
    std::string why;
    UniqueFd socket = connectTrustedManager(address_, manager, &why);
    if (socket.valid()) {
        connected_ = true;
    } else {
        scheduleNextTry();
    }
    return socket;
}

void ManagerRejoin::sendRegistrations(ServingLoop& loop, ServingLoop::Peer& manager, uid_t sender) {
    registeredAgain_ = 0;
    // With no names there is nothing to await, so the rejoin ends at once.
    if (registrations_.empty()) return finish();
    const PeerId managerId = manager.id();
    for (size_t i = 0; i < registrations_.size(); ++i) {
        const Parcel payload = registrationRequest(registrations_[i]);
        // The index is queued before sending, so answers are matched to registrations in send
        // order.
        awaited_.push_back(i);
        loop.send(manager, FrameType::Register, {{payload.data(), payload.dataSize()}}, UniqueFd(),
                  sender);
        // A manager that hung up meanwhile is gone, and so is the rest.
        if (!connected_ || loop.findPeer(managerId) == nullptr) return;
    }
}

bool ManagerRejoin::takeAnswer(const Frame& reply) {
    // A frame with no registration awaiting it, or too short to hold a status, is not taken.
    if (awaited_.empty() || reply.payload.size() < kReplyPrefixSize) return false;
    const Registration& registration = registrations_[awaited_.front()];
    awaited_.pop_front();
    const Status status = static_cast<Status>(loadWireWord(reply.payload.data()));
    if (status == STATUS_OK) {
        ++registeredAgain_;
    } else {
        // The object stays served to the clients that reach it already.
        std::fprintf(stderr, "%s: cannot register %s again: %s\n", program_invocation_short_name,
                     printableText(registration.name, BeyondAscii::Utf8).c_str(),
                     statusName(status));
    }
    // The last answer ends the rejoin, however many names were refused.
    if (awaited_.empty()) finish();
    return true;
}

void ManagerRejoin::finish() {
    away_ = false;
    std::fprintf(stderr, "%s: registered %zu of %zu names again with the service manager at %s\n",
                 program_invocation_short_name, registeredAgain_, registrations_.size(),
                 address_.text.c_str());
}

}  // namespace parcall
