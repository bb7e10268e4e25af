// SPDX-License-Identifier: Apache-2.0
// A manager that dies or is stopped while services serve: its services and
// the clients that reach them carry on, and a new manager at the address
// gets every name back, also when the old link broke in the middle of a
// frame.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "IpcTestHelpers.h"
#include "TestSupport.h"
#include "WireBytes.h"
#include "gtest/gtest.h"
#include "platform/service/ServiceHost.h"

namespace parcall::testing {
namespace {

using namespace testsupport;

// True when `object` (an echo of the request's bytes) answers with the
// bytes sent.
bool echoes(const sp<IBinder>& object, const char* interface) {
    Parcel request, reply;
    request.writeInterfaceToken(String16(interface));
    request.writeString16(String16("still there?"));
    return object->sendTransaction(1, request, &reply, 0) == STATUS_OK &&
           parcelBytes(reply) == parcelBytes(request);
}

TEST(ManagerRestartTest, ServicesAndTheirClientsOutliveTheManager) {
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        PrivatePlatform platform;
        ASSERT_TRUE(platform.ok());
        ChildProcess* demo = platform.startDemo({});
        ASSERT_NE(demo, nullptr);
        sp<ServiceManager> client = connectToAddress(platform.address());
        ASSERT_NE(client, nullptr);
        sp<IBinder> echo = client->lookUpService(String16("echo"));
        ASSERT_NE(echo, nullptr);
        // A service that asked for the old way stops serving with the manager.
        ForkedChild stopper([&](auto report) {
            sp<ServiceManager> own = connectToAddress(platform.address());
            own->onManagerLoss(ManagerLoss::Stop);
            if (own->registerService(String16("stopper"), newMirror()) != STATUS_OK) report(0);
            report(-own->serveTransactions(-1));
        });
        ASSERT_TRUE(
            eventually([&] { return client->lookUpService(String16("stopper")) != nullptr; }));
        // A hang-up is not a reason to stop.
        platform.manager()->signal(SIGHUP);

        EXPECT_EQ(platform.stopManager(signal), signal == SIGKILL ? 128 + SIGKILL : 0);
        EXPECT_EQ(stopper.report(), -STATUS_PEER_GONE);
        // The connection kept to the service never went through the manager.
        EXPECT_TRUE(echoes(echo, "demo.IEcho"));
        // Requests to the manager fail at once, saying why.
        EXPECT_EQ(client->lookUpService(String16("echo")), nullptr);
        EXPECT_EQ(client->lostReason(), platform.address() + " closed the connection");
        EXPECT_EQ(client->enumerateServices().size(), 0u);
        EXPECT_EQ(client->lostReason(), "no service manager listens at " + platform.address());
        // A service that starts now has no one to register with.
        const ProgramResult early =
            runProgram(demoPath(), {"--echo", "early=x"}, {platform.environmentEntry()});
        EXPECT_EQ(early.exitStatus, 1);
        EXPECT_EQ(early.err, "svcdemo: not registering: no service manager listens at " +
                                 platform.address() + "\n");
        EXPECT_EQ(demo->waitExit(0), -1) << "the demo stopped serving";

        ASSERT_TRUE(platform.startManager());
        ASSERT_NE(platform.startDemo({"--echo", "second=demo.ISecond"}), nullptr);
        EXPECT_TRUE(eventually([&] {
            return platform.runTool({"list"}).out ==
                   "Found 5 services:\n"
                   "0\tcalculator: [demo.ICalculator]\n"
                   "1\techo: [demo.IEcho]\n"
                   "2\tlauncher: [demo.ILauncher]\n"
                   "3\tsecond: [demo.ISecond]\n"
                   "4\tsettings: [demo.ISettings]\n";
        }));
        // The client finds the new manager by itself, and the names lead
        // to the same objects.
        sp<IBinder> again = client->lookUpService(String16("echo"));
        ASSERT_NE(again, nullptr) << client->lostReason();
        EXPECT_EQ(client->lostReason(), "");
        EXPECT_TRUE(echoes(again, "demo.IEcho"));
        EXPECT_TRUE(echoes(echo, "demo.IEcho"));
        EXPECT_EQ(platform.runTool({"call", "echo", "1", "s16", "hi"}).exitStatus, 0);
    }
}

// No name changes hands across a restart: another user finds no manager to
// ask while none runs, and the name taken again once one does.
TEST(ManagerRestartTest, AnotherUserCannotTakeANameAcrossARestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    PrivatePlatform platform({"--allow-uid", std::to_string(kNobody)});
    ASSERT_TRUE(platform.ok());
    ASSERT_NE(platform.startDemo({}), nullptr);
    const auto tryToTakeEcho = [&] {
        ForkedChild other(
            [&](auto report) {
                sp<ServiceManager> manager = connectToAddress(platform.address());
                if (manager == nullptr) return report(1);
                report(-manager->registerService(String16("echo"), newMirror()));
            },
            kNobody);
        return other.report();
    };

    ASSERT_EQ(platform.stopManager(SIGTERM), 0);
    EXPECT_EQ(tryToTakeEcho(), 1);
    ASSERT_TRUE(platform.startManager());
    EXPECT_TRUE(eventually([&] { return platform.runTool({"list"}).out == kDefaultListing; }));
    EXPECT_EQ(tryToTakeEcho(), -STATUS_NAME_TAKEN);
    EXPECT_EQ(platform.runTool({"list"}).out, kDefaultListing);
}

// With the address kept by the system while the manager restarts, as the
// socket unit does, a service's try lands in the socket's queue and its
// names are there for the next manager that takes the socket.
TEST(ManagerRestartTest, WithTheSocketKeptTheNamesWaitForTheNextManager) {
    if (runUnderEmulator()) GTEST_SKIP() << "starts the manager through a shell of the host";
    const std::string address = "@parcall-test-kept-" + std::to_string(::getpid());
    const ManagerAddress where = managerAddress(address);
    // Not close-on-exec: each manager started below inherits it.
    UniqueFd kept(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(
        ::bind(kept.get(), reinterpret_cast<const sockaddr*>(&where.socketAddress), where.length),
        0);
    ASSERT_EQ(::listen(kept.get(), 16), 0);
    const auto startManager = [&] {
        const std::string script =
            "exec 3<&" + std::to_string(kept.get()) + "; LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\"";
        auto manager = ChildProcess::start("/bin/sh", {"-c", script, managerPath()});
        return manager != nullptr && manager->waitForLine("ready") ? std::move(manager) : nullptr;
    };
    const std::string environment = "PARCALL_SERVICE_MANAGER=" + address;
    auto manager = startManager();
    ASSERT_NE(manager, nullptr);
    auto demo = ChildProcess::start(demoPath(), {}, {environment, "PARCALL_REJOIN_MS=5"});
    ASSERT_TRUE(demo->waitForLine("ready"));

    manager->signal(SIGKILL);
    ASSERT_EQ(manager->waitExit(), 128 + SIGKILL);
    manager = startManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(eventually(
        [&] { return runProgram(toolPath(), {"list"}, {environment}).out == kDefaultListing; }));
    demo->signal(SIGTERM);
    EXPECT_EQ(demo->waitExit(), 0);
}

// The link to the manager breaks wherever a frame was cut: the host serves
// its client on, takes a name that was taken meanwhile as lost, and
// registers the rest with the manager at the address.
TEST(ManagerRestartTest, ALinkCutInTheMiddleOfAFrameIsRejoined) {
    Parcel connect;
    connect.writeInt32(0);
    connect.writeInt32(0);
    const std::vector<uint8_t> frame = frameBytes(FrameType::Connect, connect);
    for (size_t cut : {size_t{1}, kFrameHeaderSize - 1, kFrameHeaderSize + 3}) {
        SCOPED_TRACE(cut);
        PrivatePlatform platform;
        ASSERT_TRUE(platform.ok());
        // Another process holds one of the names already.
        ASSERT_NE(platform.startDemo({"--echo", "taken=demo.IOther"}), nullptr);

        int managerEnds[2], clientEnds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, managerEnds), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, clientEnds), 0);
        UniqueFd managerEnd(managerEnds[0]);
        ServiceHost host({{1, newMirror()}, {2, newMirror()}});
        host.rejoinWhenLost(ManagerRejoin(managerAddress(platform.address()),
                                          {{String16("mirror"), 1}, {String16("taken"), 2}}));
        const Credentials self{::getpid(), ::geteuid()};
        ASSERT_TRUE(host.attachManager(Connection(UniqueFd(managerEnds[1]), true), self));
        host.adoptClient({UniqueFd(clientEnds[1]), self});
        sp<IBinder> kept = remoteObject(UniqueFd(clientEnds[0]), 1);

        ASSERT_EQ(::write(managerEnd.get(), frame.data(), cut), static_cast<ssize_t>(cut));
        managerEnd.reset();
        int stopPipe[2];
        ASSERT_EQ(::pipe(stopPipe), 0);
        UniqueFd stopRead(stopPipe[0]), stopWrite(stopPipe[1]);
        Status served = STATUS_IO_ERROR;
        std::thread serving([&] { served = host.serve(stopRead.get()); });

        EXPECT_TRUE(echoes(kept, "test.IMirror"));
        EXPECT_TRUE(eventually([&] {
            return platform.runTool({"list"}).out ==
                   "Found 2 services:\n0\tmirror: [test.IMirror]\n1\ttaken: [demo.IOther]\n";
        }));
        EXPECT_EQ(::write(stopWrite.get(), "x", 1), 1);
        serving.join();
        EXPECT_EQ(served, STATUS_OK);
    }
}

}  // namespace
}  // namespace parcall::testing
