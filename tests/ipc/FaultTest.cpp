// SPDX-License-Identifier: Apache-2.0
// Faults a device meets: a service killed in the middle of a transaction,
// peers that stall in the middle of a frame or flood the manager without
// reading, a thousand clients that come and go, other users attacking, a
// log nobody reads. Each time the manager and every other peer
// must carry on, and what the fault held (names, descriptors, memory) must
// be given back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "IpcTestHelpers.h"
#include "ProcessFigures.h"
#include "RawPeer.h"
#include "TestSupport.h"
#include "gtest/gtest.h"
#include "platform/serving/RefusalLog.h"

namespace parcall::testing {
namespace {

using namespace testsupport;

constexpr size_t kMiB = 1024;  // in the KiB of /proc/PID/status

// Announces that a transaction has arrived, then never answers it.
class Stuck : public LocalObject {
  public:
    explicit Stuck(int arrived) : LocalObject(String16("test.IStuck")), arrived_(arrived) {}

  protected:
    Status handleTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        const char byte = 'a';
        if (::write(arrived_, &byte, 1) != 1) return STATUS_IO_ERROR;
        for (;;) ::pause();
    }

  private:
    int arrived_;
};

// svcmgrd at `address` with `options`, its standard error on `log`; null
// unless it said "ready".
std::unique_ptr<ChildProcess> startManagerLoggingTo(int log, const std::string& address,
                                                    std::vector<std::string> options = {}) {
    // A child started here shares the test's standard error: that is what
    // points at `log` while it starts.
    UniqueFd testsOwn(::dup(STDERR_FILENO));
    ::dup2(log, STDERR_FILENO);
    options.insert(options.begin(), {"--address", address});
    auto manager = ChildProcess::start(testsupport::managerPath(), options);
    ::dup2(testsOwn.get(), STDERR_FILENO);
    return manager != nullptr && manager->waitForLine("ready") ? std::move(manager) : nullptr;
}

std::string uniqueAddress(const char* what) {
    return std::string("@parcall-test-") + what + "-" + std::to_string(::getpid());
}

class FaultTest : public PlatformTest {
  protected:
    pid_t managerPid() { return platform_.manager()->pid(); }

    // A bystander's lookup of `name` and a listing, both answered.
    void expectServed(const char* name) {
        sp<ServiceManager> bystander = client();
        ASSERT_NE(bystander, nullptr);
        EXPECT_NE(bystander->lookUpService(String16(name)), nullptr);
        EXPECT_FALSE(bystander->enumerateServices().isEmpty());
    }
};

// The call's wait is 60 s: a caller that missed the hang-up would end with
// STATUS_TIMED_OUT, not STATUS_PEER_GONE. The name goes with the process.
TEST_F(FaultTest, ToolReportsAServiceKilledInTheMiddleOfItsCall) {
    int arrived[2];
    ASSERT_EQ(::pipe2(arrived, O_CLOEXEC), 0);
    const UniqueFd arrivedEnd(arrived[0]);
    ForkedService stuck(platform_.address(), "stuck", new Stuck(arrived[1]));
    ::close(arrived[1]);
    ASSERT_TRUE(stuck.ready());
    auto tool = ChildProcess::start(testsupport::toolPath(), {"call", "stuck", "1", "i32", "5"},
                                    {platform_.environmentEntry()});
    ASSERT_NE(tool, nullptr);
    pollfd called{arrivedEnd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&called, 1, 10000), 1);
    stuck.kill();
    EXPECT_EQ(tool->waitExit(), 0);
    EXPECT_EQ(tool->takeLines(), std::vector<std::string>{"Result: Parcel(transaction failed: "
                                                          "STATUS_PEER_GONE (-32), empty)"});
    EXPECT_EQ(platform_.runTool({"check", "stuck"}).out, "Service stuck: not found\n");
    EXPECT_EQ(platform_.runTool({"list"}).out, "Found 0 services:\n");
}

TEST_F(FaultTest, PeersStalledInTheMiddleOfAFrameHoldUpNoOneAndCostLittle) {
    ASSERT_NE(platform_.startDemo({"--echo", "demo=x"}), nullptr);
    expectServed("demo");
    const size_t before = memoryKiB(managerPid(), "VmRSS");
    // Half a lookup, and the header of a frame at the size limit with a
    // little of its payload: the manager must not set aside room for a
    // frame that may never come.
    const std::vector<uint8_t> whole = frameBytes(2, lookUpPayload(String16("demo")), 12);
    const std::vector<uint8_t> halfLookUp(whole.begin(), whole.begin() + 10);
    const std::vector<uint8_t> bigHeader =
        frameBytes(2, std::vector<uint8_t>(100, 7), kMaxManagerRequestPayload);
    std::vector<std::unique_ptr<RawPeer>> stalled;
    for (int i = 0; i < 200; ++i) {
        stalled.push_back(std::make_unique<RawPeer>(platform_.address()));
        ASSERT_TRUE(stalled.back()->send(i % 2 == 0 ? halfLookUp : bigHeader));
    }
    // One more byte each, once the manager has read the header.
    expectServed("demo");
    for (int i = 1; i < 200; i += 2) ASSERT_TRUE(stalled[i]->send({7}));
    expectServed("demo");
    EXPECT_EQ(platform_.runTool({"check", "demo"}).out, "Service demo: found\n");
    EXPECT_NE(platform_.startDemo({"--echo", "later=y"}), nullptr);
    const size_t during = memoryKiB(managerPid(), "VmRSS");
    std::printf("manager VmRSS %zu KiB before, %zu KiB with 200 stalled peers\n", before, during);
    EXPECT_LT(during, before + 48 * kMiB)
        << "200 stalled peers took " << (during - before) << " KiB";

    // The rest of a stalled frame, however late, is answered.
    ASSERT_TRUE(stalled.front()->send({whole.begin() + 10, whole.end()}));
    EXPECT_EQ(stalled.front()->receiveReplyStatus(), STATUS_OK);
}

TEST_F(FaultTest, PeersThatFloodWithoutReadingCostBoundedMemory) {
    // Long names make long listings: each reply is about 33 KiB.
    ForkedService registry(platform_.address(), "demo", newMirror());
    ASSERT_TRUE(registry.ready());
    sp<ServiceManager> registrar = client();
    const sp<LocalObject> object = newMirror();
    for (int i = 0; i < 63; ++i) {
        const std::string name = std::to_string(i) + std::string(250, 'n');
        ASSERT_EQ(registrar->registerService(String16(name.c_str()), object), STATUS_OK);
    }
    const size_t fdsBefore = openDescriptorCount(managerPid());
    const size_t before = memoryKiB(managerPid(), "VmRSS");

    // Each flooder sends listings and lookups until the manager takes no
    // more from it, and reads nothing.
    const std::vector<uint8_t> listing = frameBytes(3, {}, 0);
    const std::vector<uint8_t> lookUp = frameBytes(2, lookUpPayload(String16("demo")), 12);
    std::vector<std::unique_ptr<RawPeer>> flooders;
    for (int i = 0; i < 8; ++i) {
        flooders.push_back(std::make_unique<RawPeer>(platform_.address()));
        const int socket = flooders.back()->fd();
        ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
        const std::vector<uint8_t>& request = i % 2 == 0 ? listing : lookUp;
        for (int sent = 0; sent < 100000; ++sent) {
            pollfd room{socket, POLLOUT, 0};
            if (::poll(&room, 1, 200) != 1 ||
                ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size())) {
                break;
            }
        }
    }
    expectServed("demo");
    const size_t during = memoryKiB(managerPid(), "VmRSS");
    std::printf("manager VmRSS %zu KiB before, %zu KiB with 8 flooders\n", before, during);
    EXPECT_LT(during, before + 48 * kMiB) << "8 flooders took " << (during - before) << " KiB";

    flooders.clear();
    EXPECT_TRUE(eventually([&] { return openDescriptorCount(managerPid()) <= fdsBefore; }));
    expectServed("demo");
}

// Sends `request` on `peer` up to `times` times, as long as the socket takes
// it at once; a flooder that never reads its replies.
void flood(RawPeer& peer, const std::vector<uint8_t>& request, int times) {
    for (int sent = 0; sent < times; ++sent) {
        if (::send(peer.fd(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(request.size())) {
            return;
        }
    }
}

// Started with descriptors 0, 1 and 2 closed, a service and the tool open
// /dev/null there first, so that what they print never goes into their
// sockets: the service stays registered and the tool's listing queries it.
// The tool's listing, which standard output never took, is a write error.
TEST_F(FaultTest, ProgramsStartedWithoutStandardDescriptorsKeepTheirSocketsClean) {
    if (testsupport::runUnderEmulator()) {
        GTEST_SKIP() << "closes the descriptors in a shell of the host";
    }
    auto blind = ChildProcess::start(
        "/bin/sh", {"-c", "exec \"$0\" --echo blind=x <&- >&- 2>&-", testsupport::demoPath()},
        {platform_.environmentEntry()});
    ASSERT_NE(blind, nullptr);
    EXPECT_TRUE(eventually([&] {
        return platform_.runTool({"check", "blind"}).out == "Service blind: found\n";
    }));
    // By the time a call has come back, "ready" has long been printed.
    EXPECT_EQ(platform_.runTool({"call", "blind", "1"}).exitStatus, 0);
    expectServed("blind");

    ChildProcess* demo = platform_.startDemo({"--echo", "demo=x"});
    ASSERT_NE(demo, nullptr);
    const testsupport::ProgramResult listed =
        testsupport::runProgram("/bin/sh", {"-c", "exec \"$0\" list >&-", testsupport::toolPath()},
                                {platform_.environmentEntry()});
    EXPECT_EQ(listed.exitStatus, 1);
    EXPECT_EQ(listed.err, "parcall: write error: Bad file descriptor\n");
    EXPECT_TRUE(demo->waitForLine("demo code=1598968902 flags=0 data="));
}

// A service that stops reading its link to the manager (stopped, hung,
// deadlocked): what waits for it is its own queue, of which a client user
// gets a share. Past that share a lookup is refused at once and nothing
// else of the user is held: its listing is answered, it registers a
// replacement, and a call says why it cannot go through.
TEST_F(FaultTest, LookUpsOfAServiceThatDoesNotReadAreRefusedPastAShareAndHoldNoOne) {
    ChildProcess* demo = platform_.startDemo({});
    ASSERT_NE(demo, nullptr);
    demo->signal(SIGSTOP);
    RawPeer looker(platform_.address());
    const std::vector<uint8_t> lookUp = lookUpPayload(String16("echo"));
    Status status = STATUS_OK;
    // The socket to the service takes a few hundred first.
    int lookUps = 0;
    for (; status == STATUS_OK && lookUps < 10000; ++lookUps) {
        ASSERT_TRUE(looker.sendFrame(static_cast<uint32_t>(FrameType::LookUp), lookUp));
        UniqueFd attached;
        status = looker.receiveReplyStatus(&attached);
    }
    EXPECT_EQ(status, STATUS_LIMIT_REACHED) << "after " << lookUps << " lookups";

    sp<ServiceManager> root = client();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->enumerateServices().size(), 4u);
    EXPECT_EQ(root->registerService(String16("echo2"), new demo::RawEchoService(String16("e"))),
              STATUS_OK);
    const testsupport::ProgramResult called = platform_.runTool({"call", "echo", "1"});
    EXPECT_EQ(called.exitStatus, 10);
    EXPECT_NE(called.err.find("echo did not accept the connection"), std::string::npos)
        << called.err;
    // Once it reads again, its queue drains and lookups get through.
    demo->signal(SIGCONT);
    std::string checked;
    for (int i = 0; i < 500 && checked != "Service echo: found\n"; ++i) {
        checked = platform_.runTool({"check", "echo"}).out;
    }
    EXPECT_EQ(checked, "Service echo: found\n");
}

// Another user attacking at once in every way a client can, against a
// public manager: a thousand connections to a service kept open with frames
// begun and never finished; then, while the service is stopped for a moment
// (as when it blocks writing its log to a full pipe), lookups flooded and
// listings asked for and never read, and idle connections up to what the
// manager lets one user hold. Only that user is held back: the service
// stays registered, root's listing and call are answered, and the manager
// and the service stay small.
TEST(CrossUserAttackTest, OnlyTheAttackingUserIsHeldBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    PrivatePlatform platform({"--public"});
    ASSERT_TRUE(platform.ok());
    ChildProcess* demo = platform.startDemo({});
    ASSERT_NE(demo, nullptr);
    const std::vector<uint8_t> lookUp = frameBytes(2, lookUpPayload(String16("echo")), 12);
    const std::vector<uint8_t> listing = frameBytes(3, {}, 0);
    const std::vector<uint8_t> unfinished =
        frameBytes(6, std::vector<uint8_t>(512 * 1024, 1), kMaxFramePayload);
    ForkedChild holder(
        [&](auto report) {
            std::vector<UniqueFd> toService;
            RawPeer looker(platform.address());
            // A busy machine may leave the service behind in taking them:
            // the user's share of its queue is then full for a moment.
            for (int i = 0; i < 1100; ++i) {
                RawPeer::Found found;
                if (!eventually([&] { return (found = looker.lookUp(String16("echo"))).ok; })) {
                    return report(1);
                }
                toService.push_back(std::move(found.connection));
            }
            for (const UniqueFd& connection : toService) {
                ::send(connection.get(), unfinished.data(), unfinished.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            report(0);
        },
        kNobody);
    ASSERT_EQ(holder.report(), 0);

    demo->signal(SIGSTOP);
    ForkedChild flooder(
        [&](auto report) {
            std::vector<std::unique_ptr<RawPeer>> peers;
            for (int i = 0; i < 16; ++i) {
                peers.push_back(std::make_unique<RawPeer>(platform.address()));
                flood(*peers.back(), i % 2 == 0 ? lookUp : listing, 1000);
            }
            for (int i = 0; i < 300; ++i) {
                peers.push_back(std::make_unique<RawPeer>(platform.address()));
            }
            report(0);
            for (;;) ::pause();
        },
        kNobody);
    ASSERT_EQ(flooder.report(), 0);
    // Every flooder is served in the turn that answers the first listing,
    // so by the second the manager has taken all of the flood it will.
    sp<ServiceManager> root = connectToAddress(platform.address());
    ASSERT_NE(root, nullptr);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(root->enumerateServices().size(), 4u);
    demo->signal(SIGCONT);

    const testsupport::ProgramResult listed = platform.runTool({"list"});
    EXPECT_EQ(listed.exitStatus, 0);
    EXPECT_EQ(listed.out, kDefaultListing);
    const testsupport::ProgramResult called = platform.runTool({"call", "echo", "1", "i32", "5"});
    EXPECT_EQ(called.exitStatus, 0);
    // The token "demo.IEcho" (a count and ten units) and the integer.
    EXPECT_EQ(called.out.compare(0, 24, "Result: Parcel(28 bytes)"), 0) << called.out;
    const size_t managerPeak = memoryKiB(platform.manager()->pid(), "VmHWM");
    const size_t servicePeak = memoryKiB(demo->pid(), "VmHWM");
    std::printf("under attack: manager peak %zu KiB, service peak %zu KiB\n", managerPeak,
                servicePeak);
    if (kMemoryIsMeasurable) {
        EXPECT_LT(managerPeak, 64 * kMiB);
        EXPECT_LT(servicePeak, 64 * kMiB);
    }
}

TEST_F(FaultTest, ThousandClientsComeAndGoAndLeaveNoDescriptorBehind) {
    ChildProcess* demo = platform_.startDemo({"--echo", "demo=x"});
    ASSERT_NE(demo, nullptr);
    // Counted while a client that has had its answer stays connected, so
    // that the demo's loop has set itself up.
    sp<IBinder> reference = lookUp("demo");
    ASSERT_NE(reference, nullptr);
    String16 descriptor;
    ASSERT_EQ(reference->queryDescriptor(&descriptor), STATUS_OK);
    const size_t managerBefore = openDescriptorCount(managerPid());
    const size_t demoBefore = openDescriptorCount(demo->pid());
    const std::vector<uint8_t> lookUp = frameBytes(2, lookUpPayload(String16("demo")), 12);
    // In waves, so that the peer limit is never what refuses them: some look
    // the demo up and drop what they get, some stop in the middle of a
    // frame, some say nothing.
    for (int wave = 0; wave < 10; ++wave) {
        std::vector<std::unique_ptr<RawPeer>> clients;
        for (int i = 0; i < 100; ++i) {
            clients.push_back(std::make_unique<RawPeer>(platform_.address()));
            RawPeer& peer = *clients.back();
            ASSERT_TRUE(peer.connected());
            if (i % 4 == 0) {
                ASSERT_TRUE(peer.send(lookUp));
                UniqueFd attached;
                ASSERT_EQ(peer.receiveReplyStatus(&attached), STATUS_OK) << wave << "/" << i;
            } else if (i % 4 == 1) {
                ASSERT_TRUE(peer.send({lookUp.begin(), lookUp.begin() + 13}));
            } else if (i % 4 == 2) {
                ASSERT_TRUE(peer.send(lookUp));
            }
        }
    }
    // No more than before: one that was on its way out when counted may be
    // gone by now, but none of the thousand may stay.
    EXPECT_TRUE(eventually([&] { return openDescriptorCount(managerPid()) <= managerBefore; }))
        << openDescriptorCount(managerPid()) << " descriptors, " << managerBefore << " before";
    EXPECT_TRUE(eventually([&] { return openDescriptorCount(demo->pid()) <= demoBefore; }))
        << openDescriptorCount(demo->pid()) << " descriptors, " << demoBefore << " before";
    expectServed("demo");
}

// A manager whose log is a pipe nobody reads any more loses the lines, not
// its life: peers that make it log are dropped, and others are served. A
// frame begun must be finished within the frame timeout; a peer quiet
// between frames may stay as long as it likes.
TEST(ManagerLogTest, ALogWhoseReaderIsGoneCostsOnlyTheLinesAndFramesHaveATimeout) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd log(ends[1]);
    ::close(ends[0]);
    const std::string address = uniqueAddress("lost-log");
    auto manager = startManagerLoggingTo(log.get(), address, {"--frame-timeout", "100"});
    ASSERT_NE(manager, nullptr);
    RawPeer idle(address);
    RawPeer answered(address);
    ASSERT_TRUE(answered.sendFrame(3, {}));
    ASSERT_EQ(answered.receiveReplyStatus(), STATUS_OK);
    RawPeer stalled(address);
    const std::vector<uint8_t> lookUp = frameBytes(2, lookUpPayload(String16("demo")), 12);
    ASSERT_TRUE(stalled.send({lookUp.begin(), lookUp.begin() + 10}));
    EXPECT_TRUE(stalled.closedByManager());
    // Both were quiet longer than the stalled one took to be dropped.
    for (RawPeer* quiet : {&idle, &answered}) {
        ASSERT_TRUE(quiet->sendFrame(3, {}));
        EXPECT_EQ(quiet->receiveReplyStatus(), STATUS_OK);
    }
    for (int i = 0; i < 2; ++i) {
        RawPeer breaker(address);
        ASSERT_TRUE(breaker.send(frameBytes(2, {}, kMaxManagerRequestPayload + 1)));
        EXPECT_TRUE(breaker.closedByManager());
    }
    sp<ServiceManager> bystander = connectToAddress(address);
    ASSERT_NE(bystander, nullptr);
    EXPECT_EQ(bystander->registerService(String16("x"), newMirror()), STATUS_OK);
    manager->signal(SIGTERM);
    EXPECT_EQ(manager->waitExit(), 0);
}

// A refused user connecting in a loop gets one log line, not one a try.
TEST(CrossUserAttackTest, RefusalsOfAUserAreLoggedOnceAWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd logged(ends[0]);
    UniqueFd log(ends[1]);
    const std::string address = uniqueAddress("refusals");
    auto manager = startManagerLoggingTo(log.get(), address);
    ASSERT_NE(manager, nullptr);
    log.reset();
    ForkedChild refused(
        [&](auto report) {
            for (int i = 0; i < 100; ++i) RawPeer knocking(address);
            report(0);
        },
        kNobody);
    ASSERT_EQ(refused.report(), 0);
    // Connections are accepted in order: once this one is answered, the
    // refused ones before it have been dealt with.
    sp<ServiceManager> bystander = connectToAddress(address);
    ASSERT_NE(bystander, nullptr);
    EXPECT_TRUE(bystander->enumerateServices().isEmpty());
    char text[4096];
    const ssize_t length = ::read(logged.get(), text, sizeof text);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)),
              "svcmgrd: refused a connection (pid " + std::to_string(refused.pid()) + ", uid " +
                  std::to_string(kNobody) + "): its user may not connect here\n");
}

// The count of a window comes with the user's next refusal after it, and
// users past the table's bound share one window and one count.
TEST(RefusalLogTest, EachUserGetsALineAWindowAndThenItsCount) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    {
        RefusalLog log("svcmgrd", std::chrono::seconds(60), out);
        const RefusalLog::Clock::time_point start{};
        auto at = [&](int milliseconds) { return start + std::chrono::milliseconds(milliseconds); };
        for (int i = 0; i < 12345; ++i) log.refused({7, 1000}, "no room", at(1000 + i));
        log.refused({8, 1000}, "no room", at(61001));
        // With user 1000, the table holds 256; the next users share.
        for (uid_t uid = 1; uid < 256; ++uid) log.refused({9, uid}, "no", at(61001));
        for (uid_t uid : {5000, 5001, 5001}) log.refused({10, uid}, "no", at(61002));
        log.refused({11, 5002}, "no", at(130001));
    }
    std::fclose(out);
    std::vector<std::string> lines;
    std::istringstream split(std::string(text, size));
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    std::free(text);
    ASSERT_EQ(lines.size(), 1u + 2u + 255u + 1u + 2u);
    EXPECT_EQ(lines[0], "svcmgrd: refused a connection (pid 7, uid 1000): no room");
    EXPECT_EQ(lines[1], "svcmgrd: refused 12,345 connections of uid 1000 in the last 60 s");
    EXPECT_EQ(lines[2], "svcmgrd: refused a connection (pid 8, uid 1000): no room");
    EXPECT_EQ(lines[258], "svcmgrd: refused a connection (pid 10, uid 5000): no");
    EXPECT_EQ(lines[259], "svcmgrd: refused 3 connections of other users in the last 69 s");
    EXPECT_EQ(lines[260], "svcmgrd: refused a connection (pid 11, uid 5002): no");
}

}  // namespace
}  // namespace parcall::testing
