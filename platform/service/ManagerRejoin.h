// SPDX-License-Identifier: Apache-2.0
// ManagerRejoin: how a service process finds the service manager again
// after losing it, and registers its names there again.
//
// A manager that restarts keeps its address (the system's socket unit, or
// the same --address) but not its registry. Its services serve on the
// clients they have, since those talk to them directly, and try the address
// at once, then at growing intervals of at most a second. On reaching a
// manager that runs as root or as this user they register every name they
// held, each with the object number it had, so that the connections their
// clients keep still name the right objects. The registrations go out
// together and their answers come back through the serving loop: clients
// are not kept waiting while a manager answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/Parcel.h"
#include "platform/String16.h"
#include "platform/client/ManagerAddress.h"
#include "platform/serving/ServingLoop.h"
#include "platform/wire/Credentials.h"

namespace parcall {

// Sets the longest wait between two tries, in milliseconds, when a test
// cannot wait a second; it never lengthens it.
constexpr const char* kRejoinWaitVariable = "PARCALL_REJOIN_MS";

struct Registration {
    String16 name;
    int32_t objectId;
};

// What a Register frame carries.
Parcel registrationRequest(const Registration& registration);

class ManagerRejoin {
  public:
    ManagerRejoin(ManagerAddress address, std::vector<Registration> registrations);

    // The manager link closed (`why` is null) or was dropped for `why`.
    // The first loss logs one line and makes a try due now; a manager that
    // goes again before it has answered every registration (one that was
    // stopping as it accepted) is tried again after the next wait.
    void managerGone(const char* why);
    // Milliseconds until the next try is due: 0 when it is, -1 while none
    // is to be made.
    int msUntilDue() const;
    // Tries the address when a try is due: the manager's socket, and its
    // user in `manager`, when one is there; invalid otherwise.
    UniqueFd tryConnect(Credentials* manager);
    // Queues every registration to the manager reached, on `sender`'s
    // behalf.
    void sendRegistrations(ServingLoop& loop, ServingLoop::Peer& manager, uid_t sender);
    // A Reply from the manager: the answer to the oldest registration not
    // yet answered, a refusal logged, and one line once all are answered.
    // False when none is awaited.
    bool takeAnswer(const Frame& reply);

  private:
    void scheduleNextTry();
    void finish();

    const ManagerAddress address_;
    const std::vector<Registration> registrations_;
    const std::chrono::milliseconds longestWait_;
    // From a loss until a manager has answered every registration.
    bool away_ = false;
    bool connected_ = false;
    std::chrono::milliseconds wait_{0};
    std::chrono::steady_clock::time_point due_{};
    // Indexes into registrations_ of the ones sent and not yet answered.
    std::deque<size_t> awaited_;
    size_t registeredAgain_ = 0;
};

}  // namespace parcall
