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
#include "platform/RemoteObject.h"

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

// A client's own connection to the manager, with each request's outcome
// told apart from the transport's: nothing may go unanswered.
class LoadClient {
  public:
    explicit LoadClient(const std::string& address)
        : connection_(openManagerSocket(address), true) {}

    struct Answer {
        bool answered;
        Status status;
        Frame reply;
        UniqueFd attached;
    };

    Answer ask(FrameType type, const Parcel& payload) {
        Answer answer{false, STATUS_OK, {}, {}};
        const Deadline deadline = Clock::now() + std::chrono::seconds(10);
        connection_.queueFrame(type, {{payload.data(), payload.dataSize()}});
        answer.status = connection_.sendQueuedBefore(deadline);
        if (answer.status == STATUS_OK) {
            answer.status = connection_.receiveFrameBefore(deadline, &answer.reply);
        }
        if (answer.status != STATUS_OK) return answer;
        answer.attached = connection_.takeDescriptor();
        answer.status = replyStatus(answer.reply);
        answer.answered = answer.reply.type == FrameType::Reply &&
                          answer.reply.payload.size() >= kReplyPrefixSize;
        return answer;
    }

    Answer lookUp(const std::string& name) {
        Parcel payload;
        payload.writeString16(String16(name.c_str()));
        return ask(FrameType::LookUp, payload);
    }

  private:
    Connection connection_;
};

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
        : client_(address), churn_(churn), random_(seed) {}

    void run(Clock::time_point deadline) {
        for (int i = 0; i < kMostRequestsPerClient && Clock::now() < deadline; ++i) {
            switch (i % 4) {
                case 0:
                    list();
                    break;
                case 1:
                    lookUpStable(i % 32 == 1);
                    break;
                case 2:
                    lookUpChurning();
                    break;
                default:
                    expect(client_.lookUp("never-registered"), STATUS_NOT_FOUND, "lookup of none");
                    break;
            }
            ++requests;
        }
    }

    size_t requests = 0;
    std::vector<std::string> failures;

  private:
    bool expect(const LoadClient::Answer& answer, Status status, const std::string& what) {
        if (!answer.answered) {
            fail(what + " unanswered: " + statusName(answer.status));
            return false;
        }
        if (answer.status != status) {
            fail(what + " gave " + statusName(answer.status));
            return false;
        }
        return true;
    }

    void fail(const std::string& what) {
        if (failures.size() < 5) failures.push_back(what);
    }

    void list() {
        const auto before = churn_.snapshot();
        const LoadClient::Answer answer = client_.ask(FrameType::Enumerate, Parcel());
        const auto after = churn_.snapshot();
        std::set<String16> names;
        if (!expect(answer, STATUS_OK, "listing")) return;
        if (!listedNames(answer.reply, &names)) return fail("a listing that does not parse");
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
        LoadClient::Answer answer = client_.lookUp(stableName(static_cast<int>(random_() % 2)));
        if (!expect(answer, STATUS_OK, "lookup of a stable service")) return;
        int64_t hostId = 0;
        int32_t objectId = 0;
        if (!readFound(answer.reply, &hostId, &objectId)) return fail("lookup without an object");
        if (!answer.attached.valid()) return fail("lookup without a connection");
        if (!call) return;
        const sp<IBinder> object = remoteObject(std::move(answer.attached), objectId);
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
        const LoadClient::Answer answer = client_.lookUp(name);
        const auto after = churn_.snapshot();
        if (!answer.answered) return fail("lookup of " + name + " unanswered");
        if (isState(before, name, Churn::State::Dead) && answer.status != STATUS_NOT_FOUND) {
            fail("lookup found dead " + name);
        }
        if (isState(before, name, Churn::State::Alive) &&
            isState(after, name, Churn::State::Alive) && answer.status != STATUS_OK) {
            fail("lookup lost live " + name);
        }
    }

    LoadClient client_;
    Churn& churn_;
    std::mt19937 random_;
};

// The registry as a fresh client lists it.
std::set<String16> registry(const std::string& address) {
    LoadClient client(address);
    const LoadClient::Answer answer = client.ask(FrameType::Enumerate, Parcel());
    std::set<String16> names;
    EXPECT_TRUE(answer.answered && answer.status == STATUS_OK && listedNames(answer.reply, &names));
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
