// SPDX-License-Identifier: Apache-2.0
// The manager under load: 32 clients look services up, list them and call
// them for a few seconds while other services keep registering and dying.
// Every request must be answered, a listing must never lose a live name nor
// show a dead one, and afterwards the registry holds exactly the living.
// The throughput and the manager's peak memory are printed as figures; only
// correctness decides the outcome.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "IpcTestHelpers.h"
#include "ProcessFigures.h"
#include "RawPeer.h"
#include "TestSupport.h"
#include "gtest/gtest.h"
#include "platform/client/RemoteObject.h"

namespace parcall::testing {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
constexpr auto kLoadTime = std::chrono::seconds(5);
// Bounds each client's work when the machine is faster than expected.
constexpr int kMostRequestsPerClient = 200000;
constexpr int kStableServices = 2;
constexpr size_t kChurnAlive = 3;

std::string stableName(int index) {
    return "stable-" + std::to_string(index);
}

// A request to the manager on `peer` and the status of its reply, which
// `reply` receives; STATUS_PEER_GONE or STATUS_TIMED_OUT when unanswered.
Status ask(RawPeer& peer, FrameType type, const Parcel& payload, Frame* reply) {
    if (!peer.sendFrame(static_cast<uint32_t>(type), parcelBytes(payload))) return STATUS_PEER_GONE;
    return peer.receiveReplyStatus(nullptr, reply);
}

Parcel nameParcel(const std::string& name) {
    Parcel parcel;
    parcel.writeString16(String16(name.c_str()));
    return parcel;
}

// The services that come and go, each under a name of its own, and what is
// known of each: registered and serving, being killed, or gone.
class Churn {
  public:
    enum class State { Alive, Dying, Dead };

    explicit Churn(PrivatePlatform& platform) : platform_(platform) {}

    // Keeps kChurnAlive services up, replacing the oldest with a new one,
    // until `deadline`; then ends the rest.
    void run(Clock::time_point deadline, std::vector<std::string>* failures) {
        while (Clock::now() < deadline) {
            const std::string name = "churn-" + std::to_string(started_++);
            auto service = ChildProcess::start(testsupport::demoPath(), {"--echo", name + "=x"},
                                               {platform_.environmentEntry()});
            if (service == nullptr || !service->waitForLine("ready")) {
                failures->push_back(name + " did not register");
                return;
            }
            set(name, State::Alive);
            alive_.emplace_back(name, std::move(service));
            if (alive_.size() > kChurnAlive) endOldest();
        }
    }

    void endAll() {
        while (!alive_.empty()) endOldest();
    }

    std::map<std::string, State> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }

    // A name among the last few started, for lookups.
    std::string recentName(std::mt19937& random) {
        const int started = started_;
        return "churn-" + std::to_string(started - 1 - static_cast<int>(random() % 6));
    }

    int started() const { return started_; }

  private:
    void set(const std::string& name, State state) {
        std::lock_guard<std::mutex> lock(mutex_);
        states_[name] = state;
    }

    void endOldest() {
        auto& [name, service] = alive_.front();
        set(name, State::Dying);
        service->signal(SIGKILL);
        service->waitExit();
        set(name, State::Dead);
        alive_.erase(alive_.begin());
    }

    PrivatePlatform& platform_;
    std::atomic<int> started_{0};
    std::vector<std::pair<std::string, std::unique_ptr<ChildProcess>>> alive_;
    std::mutex mutex_;
    std::map<std::string, State> states_;
};

bool isState(const std::map<std::string, Churn::State>& states, const std::string& name,
             Churn::State state) {
    auto found = states.find(name);
    return found != states.end() && found->second == state;
}

// One client's loop: listings, lookups of the stable services (now and then
// with a call), of the churning ones and of a name never registered.
class ClientLoop {
  public:
    ClientLoop(const std::string& address, Churn& churn, uint32_t seed)
        : peer_(address), churn_(churn), random_(seed) {}

    void run(Clock::time_point deadline) {
        for (int i = 0; i < kMostRequestsPerClient && Clock::now() < deadline; ++i, ++requests) {
            Frame reply;
            if (i % 4 == 0) {
                list();
            } else if (i % 4 == 1) {
                lookUpStable(i % 32 == 1);
            } else if (i % 4 == 2) {
                lookUpChurning();
            } else {
                expect(ask(peer_, FrameType::LookUp, nameParcel("never-registered"), &reply),
                       STATUS_NOT_FOUND, "lookup of none");
            }
        }
    }

    size_t requests = 0;
    std::vector<std::string> failures;

  private:
    bool expect(Status status, Status wanted, const std::string& what) {
        if (status != wanted) fail(what + " gave " + statusName(status));
        return status == wanted;
    }

    void fail(const std::string& what) {
        if (failures.size() < 5) failures.push_back(what);
    }

    void list() {
        const auto before = churn_.snapshot();
        Frame reply;
        const Status status = ask(peer_, FrameType::Enumerate, Parcel(), &reply);
        const auto after = churn_.snapshot();
        std::set<String16> names;
        if (!expect(status, STATUS_OK, "listing")) return;
        if (!listedNames(reply, &names)) return fail("a listing that does not parse");
        for (int i = 0; i < kStableServices; ++i) {
            if (names.count(String16(stableName(i).c_str())) == 0) {
                fail("listing lost " + stableName(i));
            }
        }
        for (const auto& [name, state] : before) {
            const bool listed = names.count(String16(name.c_str())) != 0;
            if (listed && state == Churn::State::Dead) fail("listing shows dead " + name);
            if (!listed && state == Churn::State::Alive && isState(after, name, state)) {
                fail("listing lost live " + name);
            }
        }
    }

    void lookUpStable(bool call) {
        const std::string name = stableName(static_cast<int>(random_() % 2));
        RawPeer::Found found = peer_.lookUp(String16(name.c_str()));
        if (!found.ok) return fail("lookup of " + name + " found no object");
        if (!found.connection.valid()) return fail("lookup without a connection");
        if (!call) return;
        const sp<IBinder> object = remoteObject(std::move(found.connection), found.objectId);
        Parcel request, reply;
        request.writeInt32(42);
        if (object->sendTransaction(7, request, &reply, 0) != STATUS_OK ||
            reply.readInt32() != 42) {
            fail("call to a stable service");
        }
    }

    void lookUpChurning() {
        const std::string name = churn_.recentName(random_);
        const auto before = churn_.snapshot();
        Frame reply;
        const Status status = ask(peer_, FrameType::LookUp, nameParcel(name), &reply);
        const auto after = churn_.snapshot();
        if (status == STATUS_PEER_GONE || status == STATUS_TIMED_OUT) {
            return fail("lookup of " + name + " unanswered");
        }
        if (isState(before, name, Churn::State::Dead) && status != STATUS_NOT_FOUND) {
            fail("lookup found dead " + name);
        }
        if (isState(before, name, Churn::State::Alive) &&
            isState(after, name, Churn::State::Alive) && status != STATUS_OK) {
            fail("lookup lost live " + name);
        }
    }

    RawPeer peer_;
    Churn& churn_;
    std::mt19937 random_;
};

// The registry as a fresh client lists it.
std::set<String16> registry(const std::string& address) {
    RawPeer peer(address);
    Frame reply;
    std::set<String16> names;
    EXPECT_TRUE(ask(peer, FrameType::Enumerate, Parcel(), &reply) == STATUS_OK &&
                listedNames(reply, &names));
    return names;
}

TEST(LoadTest, ThirtyTwoClientsWhileServicesRegisterAndDie) {
    PrivatePlatform platform;
    ASSERT_TRUE(platform.ok());
    // Forked before any thread starts.
    std::vector<std::unique_ptr<ForkedService>> stable;
    for (int i = 0; i < kStableServices; ++i) {
        stable.push_back(
            std::make_unique<ForkedService>(platform.address(), stableName(i), newMirror()));
        ASSERT_TRUE(stable.back()->ready());
    }

    Churn churn(platform);
    std::vector<std::unique_ptr<ClientLoop>> loops;
    for (int i = 0; i < kClients; ++i) {
        loops.push_back(std::make_unique<ClientLoop>(platform.address(), churn, 100 + i));
    }
    std::vector<std::string> churnFailures;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + kLoadTime;
    std::vector<std::thread> threads;
    for (auto& loop : loops) threads.emplace_back([&loop, deadline] { loop->run(deadline); });
    churn.run(deadline, &churnFailures);
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    size_t requests = 0;
    for (const auto& loop : loops) {
        requests += loop->requests;
        for (const std::string& failure : loop->failures) ADD_FAILURE() << failure;
    }
    for (const std::string& failure : churnFailures) ADD_FAILURE() << failure;

    // Exactly the living are registered, before and after the last churning
    // services end.
    std::set<String16> living;
    for (int i = 0; i < kStableServices; ++i) living.insert(String16(stableName(i).c_str()));
    for (const auto& [name, state] : churn.snapshot()) {
        if (state == Churn::State::Alive) living.insert(String16(name.c_str()));
    }
    EXPECT_EQ(registry(platform.address()), living);
    churn.endAll();
    for (const auto& [name, state] : churn.snapshot()) living.erase(String16(name.c_str()));
    EXPECT_EQ(registry(platform.address()), living);

    std::printf(
        "load: %d clients, %zu requests in %.1f s: %.0f requests/s; %d services came "
        "and went; manager peak memory (VmHWM) %zu KiB\n",
        kClients, requests, seconds, requests / seconds, churn.started(),
        memoryKiB(platform.manager()->pid(), "VmHWM"));
}

}  // namespace
}  // namespace parcall::testing
