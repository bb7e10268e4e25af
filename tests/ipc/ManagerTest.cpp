// SPDX-License-Identifier: Apache-2.0
// The service manager and service processes as separate processes: lookup,
// listing, the descriptor query, byte-exact transactions, a service's death,
// name takeover, registration policy and limits, and peers that break the
// protocol while others are served on.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "IpcTestHelpers.h"
#include "ProcessFigures.h"
#include "RawPeer.h"
#include "TestSupport.h"
#include "gtest/gtest.h"
#include "platform/LocalObject.h"
#include "svcmgrd/SocketActivation.h"
#include "tool/DescriptorQuery.h"

namespace parcall::testing {
namespace {

using namespace testsupport;

std::vector<std::string> namesOf(const Vector<String16>& names) {
    std::vector<std::string> out;
    for (const String16& name : names) out.push_back(name.toUtf8());
    return out;
}

class ManagerTest : public PlatformTest {};

// A peer that sends this keeps its connection (true) or loses it (false);
// either way the manager goes on serving everyone else.
struct Misbehaviour {
    const char* what;
    std::vector<uint8_t> bytes;
    bool passDescriptor;
    Status replyStatus;  // when the connection stays
};

std::vector<Misbehaviour> misbehaviours() {
    // A lookup of "demo" that counts `count` held connections, names `ids`
    // of them and ends with `extra` words.
    auto held = [](int32_t count, size_t ids, std::vector<int32_t> extra = {}) {
        Parcel parcel;
        parcel.writeString16(String16("demo"));
        parcel.writeInt32(count);
        for (size_t i = 0; i < ids; ++i) parcel.writeInt64(static_cast<int64_t>(100 + i));
        for (int32_t word : extra) parcel.writeInt32(word);
        return frameBytes(FrameType::LookUp, parcel);
    };
    std::vector<uint8_t> atLimit(kMaxManagerRequestPayload, 0);
    // A name no one can register is not there: an answer, not a hang-up.
    const std::vector<uint8_t> longName = lookUpPayload(String16(std::u16string(2000, u'n')));
    const std::vector<uint8_t> controlName = lookUpPayload(String16(u"de\x1bmo"));
    return {
        {"unknown frame type", frameBytes(99, {}, 0), false, STATUS_UNKNOWN_CODE},
        {"a reply sent as a request", frameBytes(1, {0, 0, 0, 0}, 4), false, STATUS_UNKNOWN_CODE},
        {"hostile string count", frameBytes(2, {0xff, 0xff, 0xff, 0x7f}, 4), false,
         STATUS_BAD_MESSAGE},
        {"bytes after the held connections", held(0, 0, {1}), false, STATUS_BAD_MESSAGE},
        {"more held connections than a client keeps",
         held(kMaxHeldConnections + 1, kMaxHeldConnections + 1), false, STATUS_BAD_MESSAGE},
        {"a negative count of held connections", held(-1, 0), false, STATUS_BAD_MESSAGE},
        {"fewer held connections than counted", held(2, 1), false, STATUS_BAD_MESSAGE},
        {"payload at the size limit", frameBytes(2, atLimit, kMaxManagerRequestPayload), false,
         STATUS_BAD_MESSAGE},
        {"a lookup of a 2,000-unit name", frameBytes(2, longName, 4004), false, STATUS_NOT_FOUND},
        {"a lookup of a name with a control character", frameBytes(2, controlName, 16), false,
         STATUS_NOT_FOUND},
        {"payload one byte over the limit", frameBytes(2, {}, kMaxManagerRequestPayload + 1), false,
         STATUS_PEER_GONE},
        {"length near 4 GiB", frameBytes(3, {}, 0xFFFFFFF0u), false, STATUS_PEER_GONE},
        {"a descriptor the manager never takes", frameBytes(2, lookUpPayload(String16("demo")), 12),
         true, STATUS_PEER_GONE},
    };
}

// One service process: a lookup finds registered names only, exactly as
// written; the descriptor query is answered by the platform or fails with the
// object's status; transactions arrive byte for byte; and a peer that breaks
// the protocol, with the manager or the service, is answered or dropped
// while everyone else is served on.
TEST_F(ManagerTest, OneServiceProcessItsObjectsAndPeersThatBreakTheProtocol) {
    ChildProcess* demo =
        platform_.startDemo({"--echo", "demo=x.IDemo", "--echo", "blank=", "--broken", "bad"});
    ASSERT_NE(demo, nullptr);
    sp<ServiceManager> manager = client();
    ASSERT_NE(manager, nullptr);
    struct Case {
        const char* name;
        Status status;  // of the query; STATUS_NOT_FOUND: no lookup finds the name
        const char16_t* descriptor;
    };
    for (const Case& c :
         {Case{"demo", STATUS_OK, u"x.IDemo"}, Case{"blank", STATUS_OK, u""},
          Case{"bad", STATUS_IO_ERROR, nullptr}, Case{"Demo", STATUS_NOT_FOUND, nullptr},
          Case{"demo2", STATUS_NOT_FOUND, nullptr}, Case{"", STATUS_NOT_FOUND, nullptr}}) {
        SCOPED_TRACE(c.name);
        sp<IBinder> object = manager->lookUpService(String16(c.name));
        if (c.status == STATUS_NOT_FOUND) {
            EXPECT_EQ(object, nullptr);
            continue;
        }
        ASSERT_NE(object, nullptr);
        Parcel request, reply;
        EXPECT_EQ(object->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, 0), c.status);
        if (c.descriptor != nullptr) {
            EXPECT_EQ(reply.readString16(), String16(std::u16string(c.descriptor)));
        } else {
            EXPECT_EQ(reply.transactionError(), c.status);
        }
    }

    SCOPED_TRACE("the echo");
    demo->takeLines();  // the queries above
    const sp<IBinder> object = manager->lookUpService(String16("demo"));
    ASSERT_NE(object, nullptr);
    Parcel request, reply;
    request.writeInterfaceToken(String16("a.B"));
    request.writeInt32(42);
    ASSERT_EQ(object->sendTransaction(0xFFFFFFFFu, request, &reply, 0x11), STATUS_OK);
    EXPECT_EQ(parcelBytes(reply), parcelBytes(request));
    Parcel empty;
    ASSERT_EQ(object->sendTransaction(1, empty, &reply, 0), STATUS_OK);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(demo->takeLines(),
              (std::vector<std::string>{"demo code=4294967295 flags=17 data=030000006100"
                                        "2e00420000002a000000",
                                        "demo code=1 flags=0 data="}));

    SCOPED_TRACE("an object the service does not have");
    {
        RawPeer::Found found = RawPeer(platform_.address()).lookUp(String16("demo"));
        ASSERT_TRUE(found.ok && found.connection.valid());
        const sp<ServiceConnection> shared = new ServiceConnection(std::move(found.connection));
        EXPECT_EQ(sp<IBinder>(new RemoteObject(shared, found.objectId + 100, String16("other")))
                      ->sendTransaction(DESCRIPTOR_QUERY_CODE, empty, &reply, 0),
                  STATUS_NOT_FOUND);
        EXPECT_EQ(
            queryInterfaceDescriptor(new RemoteObject(shared, found.objectId, String16("mirror"))),
            String16("x.IDemo"));
    }

    for (const Misbehaviour& m : misbehaviours()) {
        SCOPED_TRACE(m.what);
        RawPeer peer(platform_.address());
        ASSERT_TRUE(peer.connected());
        UniqueFd extra(::dup(STDIN_FILENO));
        ASSERT_TRUE(peer.send(m.bytes, m.passDescriptor ? extra.get() : -1));
        if (m.replyStatus == STATUS_PEER_GONE) {
            EXPECT_TRUE(peer.closedByManager());
        } else {
            EXPECT_EQ(peer.receiveReplyStatus(), m.replyStatus);
            // The same connection goes on to a well-formed lookup.
            ASSERT_TRUE(peer.sendFrame(2, lookUpPayload(String16("demo"))));
            UniqueFd attached;
            EXPECT_EQ(peer.receiveReplyStatus(&attached), STATUS_OK);
            EXPECT_TRUE(attached.valid());
        }
        EXPECT_NE(manager->lookUpService(String16("demo")), nullptr);
    }

    SCOPED_TRACE("a client that breaks the protocol with the service");
    RawPeer peer(platform_.address());
    ASSERT_TRUE(peer.sendFrame(2, lookUpPayload(String16("demo"))));
    UniqueFd attached;
    ASSERT_EQ(peer.receiveReplyStatus(&attached), STATUS_OK);
    ASSERT_TRUE(attached.valid());
    // A transaction too short to hold its code and flags is answered...
    const std::vector<uint8_t> shortTransaction = frameBytes(6, {1, 2}, 2);
    ASSERT_EQ(::write(attached.get(), shortTransaction.data(), shortTransaction.size()),
              static_cast<ssize_t>(shortTransaction.size()));
    Connection service(std::move(attached), false);
    Frame frame;
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
    ASSERT_EQ(service.receiveFrameBefore(soon(), &frame), STATUS_OK);
    EXPECT_EQ(frame.payload, (std::vector<uint8_t>{0xb6, 0xff, 0xff, 0xff}));  // STATUS_BAD_MESSAGE
    // ...an oversized one ends the connection.
    const std::vector<uint8_t> oversized = frameBytes(6, {}, kMaxFramePayload + 1);
    ASSERT_EQ(::write(service.fd(), oversized.data(), oversized.size()),
              static_cast<ssize_t>(oversized.size()));
    EXPECT_EQ(service.receiveFrameBefore(soon(), &frame), STATUS_PEER_GONE);
    Parcel seven;
    seven.writeInt32(7);
    EXPECT_EQ(object->sendTransaction(3, seven, &reply, 0), STATUS_OK);
    EXPECT_EQ(parcelBytes(reply), parcelBytes(seven));
}

TEST_F(ManagerTest, ListsNamesSortedByUtf16CodeUnitsAndChecksWhatIsRegistered) {
    // U+1F600 is a surrogate pair starting 0xD83D, so it sorts before U+FFFD
    // by code units although it is the larger code point.
    ASSERT_NE(platform_.startDemo({"--echo", "b=", "--echo", "\xEF\xBF\xBD=", "--broken", "a",
                                   "--echo", "\xF0\x9F\x98\x80=", "--echo", "B="}),
              nullptr);
    ASSERT_NE(platform_.startDemo({"--echo", "ab="}), nullptr);
    sp<ServiceManager> manager = client();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(namesOf(manager->enumerateServices()),
              (std::vector<std::string>{"B", "a", "ab", "b", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"}));

    // Registration checks names and the process's bound.
    const sp<LocalObject> object = new LocalObject(String16("x"));
    // Control characters could forge listing lines or reach a terminal.
    for (const std::u16string& name :
         {std::u16string(), std::u16string(kMaxServiceNameUnits + 1, u'n'), std::u16string(u"a\nb"),
          std::u16string(u"\x1b[2J"), std::u16string(1, u'\0'), std::u16string(u"tab\t"),
          std::u16string(u"del\x7f"), std::u16string(u"\x1f")}) {
        EXPECT_EQ(manager->registerService(String16(name), object), STATUS_BAD_VALUE)
            << name.size() << " units";
    }
    EXPECT_EQ(
        manager->registerService(String16(std::u16string(kMaxServiceNameUnits, u'n')), object),
        STATUS_OK);
    // The first unit past the controls, and one past DEL, are names like any other.
    EXPECT_EQ(manager->registerService(String16(u" space"), object), STATUS_OK);
    EXPECT_EQ(manager->registerService(String16(u"\x80"), object), STATUS_OK);
    for (int i = 3; i < 64; ++i) {
        ASSERT_EQ(manager->registerService(String16(("s" + std::to_string(i)).c_str()), object),
                  STATUS_OK);
    }
    EXPECT_EQ(manager->registerService(String16("one-too-many"), object), STATUS_LIMIT_REACHED);
    // 64 of this process beside the demos' 6.
    EXPECT_EQ(manager->enumerateServices().size(), 70u);
}

TEST_F(ManagerTest, LargestRequestTravelsWholeAndOneByteMoreIsRefused) {
    ForkedService mirror(platform_.address(), "mirror", newMirror());
    ASSERT_TRUE(mirror.ready());
    sp<IBinder> object = lookUp("mirror");
    ASSERT_NE(object, nullptr);
    Parcel request, reply;
    std::vector<uint8_t> bytes(kMaxFramePayload - kTransactionPrefixSize);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    request.setData(bytes.data(), bytes.size());
    ASSERT_EQ(object->sendTransaction(5, request, &reply, 0), STATUS_OK);
    EXPECT_EQ(parcelBytes(reply), bytes);

    bytes.push_back(0);
    request.setData(bytes.data(), bytes.size());
    EXPECT_EQ(object->sendTransaction(5, request, &reply, 0), STATUS_TOO_LARGE);
    EXPECT_EQ(reply.transactionError(), STATUS_TOO_LARGE);
}

// With few descriptors a service refuses the clients it has no room for,
// whether its limits leave room for its own files or are set too high for
// its descriptors (the kernel then cannot hand it the socket at all), and
// serves on: it never loses its link to the manager.
TEST_F(ManagerTest, ServiceOutOfDescriptorsRefusesClientsAndServesOn) {
    ServingLimits tooGenerous;
    tooGenerous.maxPeers = tooGenerous.maxPeersPerUser = tooGenerous.maxUntrustedPeers = 1000;
    for (const std::optional<ServingLimits>& limits :
         {std::optional<ServingLimits>(), std::optional<ServingLimits>(tooGenerous)}) {
        SCOPED_TRACE(limits ? "limits past its descriptors" : "limits from its descriptors");
        ForkedService mirror(platform_.address(), "mirror", newMirror(), 40, limits);
        ASSERT_TRUE(mirror.ready());
        std::vector<sp<IBinder>> references;
        Parcel request, reply;
        int served = 0;
        for (int i = 0; i < 60; ++i) {
            references.push_back(lookUp("mirror"));
            ASSERT_NE(references.back(), nullptr) << i;
            if (references.back()->sendTransaction(1, request, &reply, 0) == STATUS_OK) ++served;
        }
        EXPECT_GT(served, 0);
        EXPECT_LT(served, 40);
        EXPECT_EQ(references.front()->sendTransaction(1, request, &reply, 0), STATUS_OK);
        references.clear();
        // Once those are gone there is room again.
        EXPECT_TRUE(eventually([&] {
            sp<IBinder> later = lookUp("mirror");
            return later != nullptr && later->sendTransaction(1, request, &reply, 0) == STATUS_OK;
        }));
    }
}

// A name stays with its live service, and is free again once it exits; a
// killed service's names vanish and its references fail at once.
TEST_F(ManagerTest, NamesOfServicesThatExitOrAreKilled) {
    ChildProcess* first = platform_.startDemo({"--echo", "demo=first"});
    ASSERT_NE(first, nullptr);
    auto second = ChildProcess::start(testsupport::demoPath(), {"--echo", "demo=second"},
                                      {platform_.environmentEntry()});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->waitExit(), 1);
    EXPECT_EQ(queryInterfaceDescriptor(lookUp("demo")), String16("first"));
    first->signal(SIGTERM);
    ASSERT_EQ(first->waitExit(), 0);
    EXPECT_NE(platform_.startDemo({"--echo", "demo=second"}), nullptr);
    EXPECT_EQ(queryInterfaceDescriptor(lookUp("demo")), String16("second"));

    ChildProcess* doomed = platform_.startDemo({"--echo", "doomed=x", "--echo", "doomed2=x"});
    ASSERT_NE(doomed, nullptr);
    sp<ServiceManager> manager = client();
    sp<IBinder> object = manager->lookUpService(String16("doomed"));
    ASSERT_NE(object, nullptr);
    doomed->signal(SIGKILL);
    ASSERT_EQ(doomed->waitExit(), 128 + SIGKILL);
    // Right after the death, before any listing has swept the names.
    EXPECT_EQ(manager->lookUpService(String16("doomed2")), nullptr);
    EXPECT_EQ(namesOf(manager->enumerateServices()), std::vector<std::string>{"demo"});
    Parcel request, reply;
    EXPECT_EQ(object->sendTransaction(1, request, &reply, 0), STATUS_PEER_GONE);
    EXPECT_EQ(reply.transactionError(), STATUS_PEER_GONE);
}

// References into one process share a connection, kept until the client
// goes. Going down a listing in its order, a client reaches the objects of a
// process it already has a connection to without asking the manager: even a
// manager that stopped answering leaves those lookups and calls working.
TEST_F(ManagerTest, ReferencesIntoOneProcessShareAConnectionReachedWithoutTheManager) {
    ChildProcess* demo = platform_.startDemo({"--echo", "a=x", "--echo", "b=y", "--echo", "c=z"});
    ASSERT_NE(demo, nullptr);
    sp<ServiceManager> manager = client();
    // Once a transaction is answered, the service holds its end.
    sp<IBinder> a = manager->lookUpService(String16("a"));
    EXPECT_EQ(queryInterfaceDescriptor(a), String16("x"));
    const size_t connected = openDescriptorCount(demo->pid());
    // Each transaction reaches the object its reference names.
    sp<IBinder> b = manager->lookUpService(String16("b"));
    EXPECT_EQ(queryInterfaceDescriptor(b), String16("y"));
    EXPECT_EQ(openDescriptorCount(demo->pid()), connected);
    // Kept for later lookups when no reference is left...
    a.clear();
    b.clear();
    EXPECT_EQ(queryInterfaceDescriptor(manager->lookUpService(String16("a"))), String16("x"));
    EXPECT_EQ(openDescriptorCount(demo->pid()), connected);
    // ...and released with the manager client.
    manager.clear();
    EXPECT_TRUE(eventually([&] { return openDescriptorCount(demo->pid()) == connected - 1; }));

    manager = client();
    ASSERT_EQ(namesOf(manager->enumerateServices()), (std::vector<std::string>{"a", "b", "c"}));
    // The first asks the manager, which hands over the connection.
    EXPECT_EQ(queryInterfaceDescriptor(manager->lookUpService(String16("a"))), String16("x"));
    platform_.manager()->signal(SIGSTOP);
    EXPECT_EQ(queryInterfaceDescriptor(manager->lookUpService(String16("b"))), String16("y"));
    EXPECT_EQ(queryInterfaceDescriptor(manager->lookUpService(String16("c"))), String16("z"));
    platform_.manager()->signal(SIGCONT);
    EXPECT_EQ(manager->lostReason(), "");
}

// Between a listing and the lookup of a name, the name's process may die,
// and the name may be registered again by another. A lookup then gives
// nothing, or a reference whose call fails, or the new registration: never
// a call to an object the name no longer stands for, and the listing goes
// on with the next name.
TEST_F(ManagerTest, ListedNamesWhoseProcessDiedOrWasReplaced) {
    ChildProcess* doomed =
        platform_.startDemo({"--echo", "a1=old", "--echo", "a2=old", "--echo", "a3=old"});
    ASSERT_NE(platform_.startDemo({"--echo", "b=kept"}), nullptr);
    ASSERT_NE(doomed, nullptr);
    sp<ServiceManager> manager = client();
    ASSERT_EQ(namesOf(manager->enumerateServices()),
              (std::vector<std::string>{"a1", "a2", "a3", "b"}));
    EXPECT_EQ(queryInterfaceDescriptor(manager->lookUpService(String16("a1"))), String16("old"));
    doomed->signal(SIGKILL);
    ASSERT_EQ(doomed->waitExit(), 128 + SIGKILL);
    ASSERT_NE(platform_.startDemo({"--echo", "a3=new"}), nullptr);

    // Its process gone, the name has no object to answer for it.
    sp<IBinder> gone = manager->lookUpService(String16("a2"));
    EXPECT_TRUE(gone == nullptr || queryInterfaceDescriptor(gone).isEmpty());
    // Registered again, the name stands for the new process's object.
    EXPECT_EQ(queryInterfaceDescriptor(manager->lookUpService(String16("a3"))), String16("new"));
    EXPECT_EQ(queryInterfaceDescriptor(manager->lookUpService(String16("b"))), String16("kept"));
    // And out of the listing's order, every lookup asks the manager.
    EXPECT_EQ(manager->lookUpService(String16("a2")), nullptr);
    EXPECT_EQ(queryInterfaceDescriptor(manager->lookUpService(String16("a3"))), String16("new"));
}

// A listing sends a process's descriptor queries ahead; one that dies
// part-way through them (here on its third) gives at most the replies it
// sent before (the second's may not have left it), and every later name is
// empty at once.
class DiesOnThirdQuery : public LocalObject {
  public:
    DiesOnThirdQuery() : LocalObject(String16("d")) {}

  protected:
    Status answerDescriptorQuery(Parcel* reply) override {
        if (++asked_ == 3) ::_exit(0);
        return LocalObject::answerDescriptorQuery(reply);
    }

  private:
    int asked_ = 0;
};

TEST_F(ManagerTest, AProcessDyingPartWayThroughAListingsQueries) {
    ForkedChild service([&](auto report) {
        sp<ServiceManager> manager = connectToAddress(platform_.address());
        const sp<LocalObject> object = new DiesOnThirdQuery();
        for (char name[] = "p0"; name[1] <= '9'; ++name[1]) {
            if (manager->registerService(String16(name), object) != STATUS_OK) return report(1);
        }
        report(0);
        manager->serveTransactions(-1);
    });
    ASSERT_EQ(service.report(), 0);
    sp<ServiceManager> manager = client();
    const Vector<String16> names = manager->enumerateServices();
    ASSERT_EQ(names.size(), 10u);
    std::vector<String16> descriptors;
    for (size_t i = 0; i < names.size(); ++i) {
        descriptors.push_back(queryInterfaceDescriptor(manager->lookUpService(names[i])));
    }
    std::vector<String16> expected(10);
    expected[0] = String16("d");
    expected[1] = descriptors[1].isEmpty() ? String16() : String16("d");
    EXPECT_EQ(descriptors, expected);
}

TEST_F(ManagerTest, ClientKeepsBoundedConnectionsAndStillReachesEveryProcess) {
    std::vector<std::unique_ptr<ForkedService>> services;
    for (size_t i = 0; i <= kMaxHeldConnections; ++i) {
        services.push_back(std::make_unique<ForkedService>(
            platform_.address(), "service" + std::to_string(i), newMirror()));
        ASSERT_TRUE(services.back()->ready()) << i;
    }
    sp<ServiceManager> manager = client();
    const size_t before = openDescriptorCount(::getpid());
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < services.size(); ++i) {
            const std::string name = "service" + std::to_string(i);
            EXPECT_EQ(queryInterfaceDescriptor(manager->lookUpService(String16(name.c_str()))),
                      String16("test.IMirror"))
                << name << " in round " << round;
            EXPECT_LE(openDescriptorCount(::getpid()), before + kMaxHeldConnections);
        }
    }
}

// Answers code 1 with the descriptor of the service named in the request,
// looked up through the manager that registered it; when that finds
// nothing, fails with the manager's lost reason as its reply.
class Relay : public LocalObject {
  public:
    explicit Relay(ServiceManager* manager)
        : LocalObject(String16("test.IRelay")), manager_(manager) {}

  protected:
    Status handleTransaction(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
        const sp<IBinder> target = manager_->lookUpService(data.readString16());
        String16 descriptor;
        if (target == nullptr || target->queryDescriptor(&descriptor) != STATUS_OK) {
            reply->writeString16(String16(manager_->lostReason().c_str()));
            return STATUS_NOT_FOUND;
        }
        return reply->writeString16(descriptor);
    }

  private:
    ServiceManager* const manager_;
};

TEST_F(ManagerTest, HandlersLookUpThroughTheManagerThatRegisteredThem) {
    ASSERT_NE(platform_.startDemo({"--echo", "demo=x.IDemo"}), nullptr);
    ForkedChild relay([&](auto report) {
        sp<ServiceManager> manager = client();
        if (manager == nullptr ||
            manager->registerService(String16("relay"), new Relay(manager.get())) != STATUS_OK) {
            ::_exit(1);
        }
        report(0);
        ::_exit(manager->serveTransactions(-1) == STATUS_OK ? 0 : 1);
    });
    ASSERT_EQ(relay.report(), 0);
    sp<ServiceManager> manager = client();
    const sp<IBinder> target = manager->lookUpService(String16("relay"));
    ASSERT_NE(target, nullptr);
    // A name not registered is not found, with the manager still there.
    const struct {
        const char* name;
        Status status;
        const char* reply;
    } cases[] = {{"demo", STATUS_OK, "x.IDemo"},
                 {"absent", STATUS_NOT_FOUND, ""},
                 {"demo", STATUS_OK, "x.IDemo"}};
    for (const auto& c : cases) {
        Parcel request, reply;
        request.writeString16(String16(c.name));
        EXPECT_EQ(target->sendTransaction(1, request, &reply), c.status) << c.name;
        EXPECT_EQ(reply.readString16(), String16(c.reply)) << c.name;
    }
}

// Serving ends with STATUS_OK on a stop signal the process leaves to its
// default, so a service exits 0 on it; a signal the process handles itself
// stays its own.
TEST_F(ManagerTest, StopSignalsEndServingCleanlyUnlessTheProcessTakesThem) {
    const struct {
        int signal;
        bool ownHandler;
        int exitCode;
    } cases[] = {{SIGTERM, false, 0}, {SIGINT, false, 0}, {SIGTERM, true, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        ForkedChild service([&](auto report) {
            if (c.ownHandler) ::signal(c.signal, [](int) { ::_exit(7); });
            sp<ServiceManager> manager = client();
            if (manager == nullptr ||
                manager->registerService(String16("stoppable"), newMirror()) != STATUS_OK) {
                ::_exit(1);
            }
            report(0);
            ::_exit(manager->serveTransactions(-1) == STATUS_OK ? 0 : 1);
        });
        ASSERT_EQ(service.report(), 0);
        // Answered: it serves, and so watches the signals.
        const sp<IBinder> target = lookUp("stoppable");
        ASSERT_NE(target, nullptr);
        String16 descriptor;
        ASSERT_EQ(target->queryDescriptor(&descriptor), STATUS_OK);
        EXPECT_EQ(service.stop(c.signal), c.exitCode);
    }
}

// A service serving from a poll loop of its own, beside a descriptor of its
// own: it answers every call, and sees the manager go.
TEST_F(ManagerTest, ServesFromACallersOwnPollLoop) {
    int ownPipe[2];
    ASSERT_EQ(::pipe(ownPipe), 0);
    ForkedChild service([&](auto report) {
        ::close(ownPipe[1]);
        sp<ServiceManager> manager = client();
        if (manager == nullptr ||
            manager->registerService(String16("polled"), newMirror()) != STATUS_OK) {
            ::_exit(1);
        }
        // Serving ends with the manager, as the loop below expects.
        manager->onManagerLoss(ManagerLoss::Stop);
        pollfd watched[] = {{manager->servingDescriptor(), POLLIN, 0}, {ownPipe[0], POLLIN, 0}};
        if (watched[0].fd < 0) ::_exit(1);
        report(0);
        int ownReads = 0;
        for (;;) {
            if (::poll(watched, 2, -1) < 0) continue;
            if (watched[1].revents != 0) {
                char byte;
                if (::read(ownPipe[0], &byte, 1) == 1) {
                    ++ownReads;
                } else {
                    watched[1].fd = -1;  // the writer is gone
                }
            }
            if (watched[0].revents != 0 && manager->serveReady() != STATUS_OK) ::_exit(ownReads);
        }
    });
    ::close(ownPipe[0]);
    ASSERT_EQ(service.report(), 0);
    const sp<IBinder> target = lookUp("polled");
    ASSERT_NE(target, nullptr);
    for (int32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(::write(ownPipe[1], "x", 1), 1);
        Parcel request, reply;
        request.writeInt32(i);
        ASSERT_EQ(target->sendTransaction(1, request, &reply), STATUS_OK);
        EXPECT_EQ(reply.readInt32(), i);
    }
    ::close(ownPipe[1]);
    // The manager goes: serveReady says so, and the loop ends having read
    // every byte of its own.
    platform_.manager()->signal(SIGTERM);
    EXPECT_EQ(service.stop(0), 3);
}

// Names are charged to the user as well as the process: more processes of
// one user do not get it more names.
TEST(ManagerLimitsTest, NamesAreBoundedPerUser) {
    PrivatePlatform platform({"--max-names-per-user", "3"});
    ASSERT_TRUE(platform.ok());
    const sp<LocalObject> object = new LocalObject(String16("x"));
    sp<ServiceManager> first = connectToAddress(platform.address());
    sp<ServiceManager> second = connectToAddress(platform.address());
    EXPECT_EQ(first->registerService(String16("a"), object), STATUS_OK);
    EXPECT_EQ(first->registerService(String16("b"), object), STATUS_OK);
    EXPECT_EQ(second->registerService(String16("c"), object), STATUS_OK);
    EXPECT_EQ(second->registerService(String16("d"), object), STATUS_LIMIT_REACHED);
    // A process that goes gives its names back to its user.
    first = nullptr;
    EXPECT_TRUE(
        eventually([&] { return second->registerService(String16("d"), object) == STATUS_OK; }));
}

// Who may connect and who may register: on a private manager only its own
// users; on a public one everyone may look up, list and call, and still
// only its own users register. Either way the manager's first frame to
// another user says which, and a refused client is told why.
TEST(ManagerAccessTest, OtherUsersConnectOnlyToAPublicManagerAndNeverRegister) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    for (bool isPublic : {false, true}) {
        SCOPED_TRACE(isPublic ? "public" : "private");
        PrivatePlatform platform(isPublic ? std::vector<std::string>{"--public"}
                                          : std::vector<std::string>{});
        ASSERT_TRUE(platform.ok());
        ASSERT_NE(platform.startDemo({"--echo", "demo=x"}), nullptr);
        enum { kListed = 1, kCalled = 2, kRegistered = 4, kRefused = 8, kUnexpected = 16 };
        ForkedChild other(
            [&](auto report) {
                // Type 7, length 4, then status 0 or -1, all little-endian.
                const uint8_t admission[12] = {7, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
                const uint8_t refusal[12] = {7, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
                const UniqueFd raw = openManagerSocket(platform.address());
                uint8_t first[sizeof admission] = {};
                pollfd readable{raw.get(), POLLIN, 0};
                if (::poll(&readable, 1, 5000) != 1 ||
                    ::recv(raw.get(), first, sizeof first, MSG_WAITALL) != sizeof first ||
                    std::memcmp(first, isPublic ? admission : refusal, sizeof first) != 0) {
                    return report(kUnexpected);
                }
                std::string why;
                sp<ServiceManager> manager =
                    connectServiceManager(managerAddress(platform.address()), &why);
                if (manager == nullptr) {
                    return report(why == "the service manager at " + platform.address() +
                                              " does not admit uid 65534 (its owner may start"
                                              " it with --public or --allow-uid 65534)"
                                      ? kRefused
                                      : kUnexpected);
                }
                const bool listed = manager->enumerateServices().size() == 1;
                sp<IBinder> demo = manager->lookUpService(String16("demo"));
                Parcel request, reply;
                const bool called =
                    demo != nullptr && demo->sendTransaction(1, request, &reply, 0) == STATUS_OK;
                const bool registered =
                    manager->registerService(String16("intruder"),
                                             new LocalObject(String16("x"))) == STATUS_OK;
                report((listed ? kListed : 0) | (called ? kCalled : 0) |
                       (registered ? kRegistered : 0));
            },
            kNobody);
        EXPECT_EQ(other.report(), isPublic ? kListed | kCalled : kRefused);
        EXPECT_EQ(platform.runTool({"list"}).out, "Found 1 services:\n0\tdemo: [x]\n");
    }
}

// Allowed users other than root and the manager's own share half of what
// the listing holds, equally: however many names they register, root's
// service still gets in. A listed name of 255 units takes 528 bytes (length
// word, 510 bytes padded to 512, host id and object id), and the listing
// holds 1 MiB less its 8-byte prefix, so each of two allowed users gets
// (1048568 / 2 / 2) / 528 = 496 such names.
TEST(ManagerAccessTest, AllowedUsersFillAtMostHalfTheListing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    PrivatePlatform platform({"--allow-uid", std::to_string(kNobody), "--allow-uid",
                              std::to_string(kNobody - 1), "--max-names-per-peer", "2000",
                              "--max-names-per-user", "2000"});
    ASSERT_TRUE(platform.ok());
    // Registers names until refused; they stay while `manager` does.
    auto fill = [&](const sp<ServiceManager>& manager, char16_t mark) {
        const sp<LocalObject> object = newMirror();
        for (int registered = 0;; ++registered) {
            std::u16string name(kMaxServiceNameUnits, mark);
            const std::string number = std::to_string(registered);
            std::copy(number.begin(), number.end(), name.begin());
            const Status status = manager->registerService(String16(name), object);
            if (status != STATUS_OK) return status == STATUS_LIMIT_REACHED ? registered : -1;
        }
    };
    std::vector<std::unique_ptr<ForkedChild>> others;
    for (uid_t uid : {kNobody, kNobody - 1}) {
        others.push_back(std::make_unique<ForkedChild>(
            [&](auto report) {
                sp<ServiceManager> manager = connectToAddress(platform.address());
                report(fill(manager, static_cast<char16_t>(u'A' + uid % 2)));
                for (;;) ::pause();
            },
            uid));
        EXPECT_EQ(others.back()->report(), 496) << uid;
    }
    // The other half (1048568 - 2 * 496 * 528 = 524792 bytes) is root's.
    EXPECT_EQ(fill(connectToAddress(platform.address()), u'r'), 993);
}

// A name of root or the manager's own user stays theirs while its service
// restarts, and patterns bound what an allowed user may name at all.
TEST(ManagerAccessTest, AllowedUsersRegisterOnlyTheirPatternsAndNeverTheManagersUsersNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    PrivatePlatform platform({"--allow-uid", std::to_string(kNobody) + ":org.example.*",
                              "--allow-uid", std::to_string(kNobody) + ":demo?"});
    ASSERT_TRUE(platform.ok());
    sp<ServiceManager> root = connectToAddress(platform.address());
    {
        ForkedService restarting(platform.address(), "org.example.settings", newMirror());
        ASSERT_TRUE(restarting.ready());
    }
    ASSERT_TRUE(eventually(
        [&] { return root->lookUpService(String16("org.example.settings")) == nullptr; }));
    const std::pair<const char*, Status> attempts[] = {
        {"org.example.settings", STATUS_NOT_PERMITTED},  // root's, between its runs
        {"org.example.other", STATUS_OK},
        {"demo1", STATUS_OK},
        {"demo12", STATUS_NOT_PERMITTED},
        {"Org.example.x", STATUS_NOT_PERMITTED},
        {"settings", STATUS_NOT_PERMITTED},
    };
    ForkedChild other(
        [&](auto report) {
            sp<ServiceManager> manager = connectToAddress(platform.address());
            int failed = 0;
            for (const auto& attempt : attempts) {
                ++failed;
                if (manager->registerService(String16(attempt.first), newMirror()) !=
                    attempt.second) {
                    return report(failed);
                }
            }
            report(0);
        },
        kNobody);
    EXPECT_EQ(other.report(), 0);
    ForkedService again(platform.address(), "org.example.settings", newMirror());
    EXPECT_TRUE(again.ready());
}

// Where a user with no PARCALL_SERVICE_MANAGER finds a manager, and what it
// is told when it finds none, run as uid 65534 against root's addresses in
// a mount namespace of the test's own (its own /run and /tmp), so that no
// manager of the machine is met or disturbed.
struct SearchCase {
    const char* what;
    std::vector<std::string> env;
    std::string out;
    std::string err;  // before "parcall: Unable to get default service manager!" when status 20
    int status;
};

// The failed cases' bits, each with a line on standard error; 1 << 30 when
// the namespace cannot be made.
int searchAsNobody(const std::vector<SearchCase>& cases, int firstBit) {
    int failed = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const SearchCase& c = cases[i];
        const ProgramResult result = runProgram(
            "/usr/bin/setpriv",
            {"--reuid=65534", "--regid=65534", "--clear-groups", toolPath(), "list"}, c.env);
        const std::string err =
            c.status == 20 ? c.err + "parcall: Unable to get default service manager!\n" : c.err;
        if (result.out != c.out || result.err != err || result.exitStatus != c.status) {
            failed |= 1 << (firstBit + static_cast<int>(i));
            std::fprintf(stderr, "%s: status %d, out \"%s\", err \"%s\"\n", c.what,
                         result.exitStatus, result.out.c_str(), result.err.c_str());
        }
    }
    return failed;
}

// The build tree may itself be under /tmp or /run (a fresh clone there):
// once those are the namespace's own, it is bound back where it was, so
// that its programs still run. `kept` is the tree, opened before.
bool bindBack(const std::string& tree, int kept) {
    if (tree.rfind("/tmp/", 0) != 0 && tree.rfind("/run/", 0) != 0) return true;
    for (size_t slash = tree.find('/', 1); slash != std::string::npos;
         slash = tree.find('/', slash + 1)) {
        ::mkdir(tree.substr(0, slash).c_str(), 0755);
    }
    ::mkdir(tree.c_str(), 0755);
    const std::string source = "/proc/self/fd/" + std::to_string(kept);
    return ::mount(source.c_str(), tree.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

int searchForManagers() {
    const std::string tool = toolPath();
    const std::string tree = tool.substr(0, tool.rfind("/tool/"));
    // Opened in the namespace, where a bind may take it from.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return 1 << 30;
    }
    const int kept = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (kept < 0 || ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 || !bindBack(tree, kept)) {
        return 1 << 30;
    }
    ::unsetenv(kManagerAddressVariable);
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::string user = "/tmp/parcall-65534/service-manager";
    const std::string system = "/run/parcall/service-manager";
    const std::string nothingAtUser = "parcall: no service manager listens at " + user + "; ";
    const std::string planted =
        "parcall: not trying " + user + ": /tmp/parcall-65534 is not a private directory (";
    const std::string nothingAtSystem = "no service manager listens at " + system + "\n";

    // Nothing anywhere, then a directory another user put at the user's own
    // address: a writable one, one of theirs, a symbolic link.
    int failed = searchAsNobody({{"nothing", {}, "", nothingAtUser + nothingAtSystem, 20}}, 0);
    ::mkdir("/tmp/parcall-65534", 0700);
    ::chmod("/tmp/parcall-65534", 0777);
    failed |= searchAsNobody(
        {{"writable", {}, "", planted + "others may write to it); " + nothingAtSystem, 20}}, 1);
    if (::chown("/tmp/parcall-65534", 1, 1) != 0 || ::chmod("/tmp/parcall-65534", 0700) != 0) {
        return 1 << 29;
    }
    failed |= searchAsNobody(
        {{"another's", {}, "", planted + "owned by uid 1); " + nothingAtSystem, 20}}, 2);
    ::rmdir("/tmp/parcall-65534");
    ::symlink("/run", "/tmp/parcall-65534");
    failed |= searchAsNobody(
        {{"symbolic link", {}, "", planted + "a symbolic link); " + nothingAtSystem, 20}}, 3);
    ::unlink("/tmp/parcall-65534");

    // Root's manager: closed to others unless public; public, it serves this
    // user with no configuration, unless the variable names another address
    // or the user's own manager listens.
    {
        auto closed = ChildProcess::start(managerPath(), {});
        if (closed == nullptr || !closed->waitForLine("ready")) return 1 << 28;
        failed |= searchAsNobody({{"private system manager",
                                   {},
                                   "",
                                   nothingAtUser + "uid 65534 may not open " + system +
                                       " (a manager there serves other users when started "
                                       "with --public)\n",
                                   20}},
                                 4);
    }
    auto manager = ChildProcess::start(managerPath(), {"--public"});
    if (manager == nullptr || !manager->waitForLine("ready")) return 1 << 28;
    auto demo = ChildProcess::start(demoPath(), {"--echo", "demo=x"});
    if (demo == nullptr || !demo->waitForLine("ready")) return 1 << 28;
    ::mkdir("/tmp/runtime", 0700);
    if (::chown("/tmp/runtime", 65534, 65534) != 0) return 1 << 29;
    auto own = ChildProcess::start(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", managerPath()},
        {"XDG_RUNTIME_DIR=/tmp/runtime"});
    if (own == nullptr || !own->waitForLine("ready")) return 1 << 28;
    failed |= searchAsNobody(
        {{"public system manager", {}, "Found 1 services:\n0\tdemo: [x]\n", "", 0},
         {"the variable first",
          {"PARCALL_SERVICE_MANAGER=@parcall-test-none"},
          "",
          "parcall: no service manager listens at @parcall-test-none\n",
          20},
         {"the user's own first", {"XDG_RUNTIME_DIR=/tmp/runtime"}, "Found 0 services:\n", "", 0}},
        5);
    return failed;
}

TEST(ManagerAccessTest, AUserWithoutAManagerFindsTheSystemsAndIsToldWhyWhenNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (testsupport::runUnderEmulator()) {
        GTEST_SKIP() << "runs the tool through setpriv, a program of the host";
    }
    ForkedChild searcher([](auto report) { report(searchForManagers()); });
    const int failed = searcher.report();
    if (failed == 1 << 30) {
        GTEST_SKIP() << "cannot make a mount namespace with /run and /tmp of its own";
    }
    EXPECT_EQ(failed, 0);
}

// A manager started first by another user at the address gets nothing:
// services do not register there and the tool treats it as no manager.
TEST(ManagerAccessTest, AManagerOfAnotherUserIsRefusedByServicesAndClients) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (testsupport::runUnderEmulator()) {
        GTEST_SKIP() << "starts the manager through setpriv, a program of the host";
    }
    const std::string address = "@parcall-test-squatted-" + std::to_string(::getpid());
    auto squatter = ChildProcess::start(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                             testsupport::managerPath(), "--address", address, "--public"});
    ASSERT_NE(squatter, nullptr);
    ASSERT_TRUE(squatter->waitForLine("ready"));
    const std::vector<std::string> env = {"PARCALL_SERVICE_MANAGER=" + address};
    const testsupport::ProgramResult demo =
        testsupport::runProgram(testsupport::demoPath(), {"--echo", "demo=x"}, env);
    EXPECT_EQ(demo.exitStatus, 1);
    EXPECT_EQ(demo.err, "svcdemo: not registering: the service manager at " + address +
                            " runs as uid 65534, neither root nor this user\n");
    const testsupport::ProgramResult tool =
        testsupport::runProgram(testsupport::toolPath(), {"list"}, env);
    EXPECT_EQ(tool.exitStatus, 20);
    EXPECT_EQ(tool.out, "");
    EXPECT_EQ(tool.err, "parcall: the service manager at " + address +
                            " runs as uid 65534, neither root nor this user\n"
                            "parcall: Unable to get default service manager!\n");
}

// One user's connections are bounded, the limit tested at its value and
// one past it; and the connections one user holds never keep another out.
TEST(ManagerLimitsTest, ConnectionsAreBoundedPerUserAndOthersStillGetIn) {
    PrivatePlatform platform({"--max-connections-per-user", "8", "--public"});
    ASSERT_TRUE(platform.ok());
    auto fillAndCheck = [&](std::vector<std::unique_ptr<RawPeer>>& peers) {
        for (int i = 0; i < 8; ++i) peers.push_back(std::make_unique<RawPeer>(platform.address()));
        // Each earlier peer is answered, so all eight are in.
        if (!peers.back()->sendFrame(3, {}) || peers.back()->receiveReplyStatus() != STATUS_OK) {
            return 1;
        }
        RawPeer oneTooMany(platform.address());
        if (!oneTooMany.closedByManager()) return 2;
        if (!peers.front()->sendFrame(3, {}) || peers.front()->receiveReplyStatus() != STATUS_OK) {
            return 3;
        }
        return 0;
    };
    std::vector<std::unique_ptr<RawPeer>> peers;
    EXPECT_EQ(fillAndCheck(peers), 0);
    if (::geteuid() != 0) return;  // another user needs root to act as one

    // Another user, its own eight held open, leaves room for this one.
    peers.clear();
    ForkedChild other(
        [&](auto report) {
            std::vector<std::unique_ptr<RawPeer>> held;
            report(fillAndCheck(held));
            for (;;) ::pause();
        },
        kNobody);
    ASSERT_EQ(other.report(), 0);
    EXPECT_EQ(fillAndCheck(peers), 0);
}

// A process that hosts a family of objects may be allowed many names; the
// registry holds them all, lists them in order and still looks them up.
TEST(ManagerCapacityTest, HoldsTenThousandNamesOfOneProcessWhenAllowed) {
    constexpr int kNames = 10000;
    PrivatePlatform platform({"--max-names-per-peer", std::to_string(kNames),
                              "--max-names-per-user", std::to_string(kNames)});
    ASSERT_TRUE(platform.ok());
    sp<ServiceManager> manager = connectToAddress(platform.address());
    ASSERT_NE(manager, nullptr);
    const sp<LocalObject> object = newMirror();
    auto nameOf = [](int i) {
        char name[16];
        std::snprintf(name, sizeof name, "s%05d", i);  // sorted as numbered
        return std::string(name);
    };
    for (int i = 0; i < kNames; ++i) {
        ASSERT_EQ(manager->registerService(String16(nameOf(i).c_str()), object), STATUS_OK) << i;
    }
    EXPECT_EQ(manager->registerService(String16("one-too-many"), object), STATUS_LIMIT_REACHED);

    sp<ServiceManager> other = connectToAddress(platform.address());
    ASSERT_NE(other, nullptr);
    const std::vector<std::string> listed = namesOf(other->enumerateServices());
    ASSERT_EQ(listed.size(), static_cast<size_t>(kNames));
    for (int i = 0; i < kNames; ++i) ASSERT_EQ(listed[i], nameOf(i));
    EXPECT_NE(other->lookUpService(String16(nameOf(kNames - 1).c_str())), nullptr);
}

// The manager's command line, and svcdemo's in the manager's words.
TEST(ProgramOptionsTest, BadOptionsAreRefusedWithStatus2AndTheReason) {
    const char* const svcmgrd = managerPath();
    const char* const svcdemo = demoPath();
    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::string complaint;
    };
    std::vector<Case> cases = {
        {svcmgrd, {"--max-names-per-peer"}, "svcmgrd: --max-names-per-peer needs a value\n"},
        {svcmgrd, {"--allow-uid", "7:"}, "svcmgrd: an empty name pattern matches no name: 7:\n"},
        {svcmgrd,
         {"--allow-uid", "0:x*"},
         "svcmgrd: root and the manager's own user register any name; no pattern restricts "
         "them: 0:x*\n"},
        // An empty address is refused, not read as "the default".
        {svcmgrd, {"--address", ""}, "svcmgrd: bad address: the address is empty\n"},
        {svcmgrd, {"--address", "@"}, "svcmgrd: bad address: the address is empty\n"},
        {svcmgrd, {"-x"}, "svcmgrd: unknown option '-x'\nTry 'svcmgrd --help'.\n"},
        {svcmgrd,
         {"--allow-uid", "7", "-y"},
         "svcmgrd: unknown option '-y'\nTry 'svcmgrd --help'.\n"},
        {svcmgrd, {""}, "svcmgrd: unknown option ''\nTry 'svcmgrd --help'.\n"},
        {svcdemo, {"--bogus"}, "svcdemo: unknown option '--bogus'\nTry 'svcdemo --help'.\n"},
        {svcdemo, {"--echo", "a=b", "-x"}, "svcdemo: unknown option '-x'\nTry 'svcdemo --help'.\n"},
        {svcdemo, {"--echo"}, "svcdemo: --echo needs a value\n"},
        {svcdemo, {"--echo", "nodescriptor"}, "svcdemo: not NAME=DESCRIPTOR: nodescriptor\n"},
    };
    for (const char* number : {"0", "-5", "1000001", "12x", ""}) {
        cases.push_back(
            {svcmgrd,
             {"--max-names-per-peer", number},
             std::string("svcmgrd: not a number of names from 1 to 1000000: ") + number + "\n"});
    }
    // The user id is what comes before a pattern.
    for (const char* uid : {"-1", "root", " 7", "4294967295", ":x"}) {
        const std::string word = uid;
        cases.push_back({svcmgrd,
                         {"--allow-uid", word},
                         "svcmgrd: not a user id: " + word.substr(0, word.find(':')) + "\n"});
    }
    // Were a case taken for a valid command line, the program would meet
    // the manager here rather than at a default address another may hold.
    const std::string unused = std::string(kManagerAddressVariable) + "=@parcall-test-unused-" +
                               std::to_string(::getpid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.complaint);
        const ProgramResult result = runProgram(c.program, c.args, {unused});
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.err, c.complaint);
        EXPECT_EQ(result.out, "");
    }
}

TEST(ProgramOptionsTest, HelpAndVersionGoToStandardOutput) {
    const struct {
        const char* path;
        std::string name;
        const char* mentioned;  // in the help, beside --version: a row as laid out
    } programs[] = {
        {managerPath(), "svcmgrd",
         "\n  --address ADDR    listen at ADDR: a socket path, or @name for the abstract\n"
         "                    namespace (default: PARCALL_SERVICE_MANAGER, else a socket\n"},
        {managerPath(), "svcmgrd",
         "\n  --max-names-per-peer N        names one process may register (64)\n"},
        {demoPath(), "svcdemo", "4 DIVIDE I I"}};
    for (const auto& program : programs) {
        for (const char* help : {"-h", "--help"}) {
            const ProgramResult result = runProgram(program.path, {help});
            EXPECT_EQ(result.exitStatus, 0);
            EXPECT_EQ(result.out.rfind("Usage: " + program.name + " ", 0), 0u) << result.out;
            EXPECT_NE(result.out.find("--version"), std::string::npos);
            EXPECT_NE(result.out.find(program.mentioned), std::string::npos);
            EXPECT_EQ(result.err, "");
        }
        const ProgramResult version = runProgram(program.path, {"--version"});
        EXPECT_EQ(version.exitStatus, 0);
        EXPECT_EQ(version.out, program.name + " " + PARCALL_VERSION + "\n");
        EXPECT_EQ(version.err, "");
    }
}

TEST(ManagerAddressTest, NothingListeningGivesNullAndNoSocketHasTheseAddresses) {
    for (const std::string& address :
         {"@parcall-test-nobody-" + std::to_string(::getpid()), std::string("/nonexistent/sock")}) {
        SCOPED_TRACE(address);
        ::setenv(kManagerAddressVariable, address.c_str(), 1);
        EXPECT_EQ(defaultServiceManager(), nullptr);
    }
    ::unsetenv(kManagerAddressVariable);
    ManagerAddress address;
    std::string why;
    EXPECT_FALSE(parseManagerAddress("", &address, &why));
    EXPECT_FALSE(parseManagerAddress("@", &address, &why));
    EXPECT_FALSE(
        parseManagerAddress(std::string(sizeof(sockaddr_un::sun_path), 'x'), &address, &why));
    EXPECT_TRUE(
        parseManagerAddress(std::string(sizeof(sockaddr_un::sun_path) - 1, 'x'), &address, &why));
}

// A stale socket file, as a killed manager leaves, is replaced; a live
// manager keeps its address from a rival. The socket file is open to the
// manager's own user, or to everyone when the manager is public, and is
// removed when the manager stops.
TEST(ManagerSocketFileTest, StaleFileReplacedModeFollowsTheAccessRemovedOnStop) {
    const struct {
        int sig;
        std::vector<std::string> options;
        mode_t mode;
    } cases[] = {{SIGTERM, {}, 0600}, {SIGINT, {"--public"}, 0666}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        const std::string directory = temporaryDirectory();
        const std::string path = directory + "/manager";
        {
            const ManagerAddress address = managerAddress(path);
            UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
            ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address.socketAddress),
                             address.length),
                      0);
        }
        std::vector<std::string> args = {"--address", path};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto manager = ChildProcess::start(testsupport::managerPath(), args);
        ASSERT_TRUE(manager->waitForLine("ready"));
        EXPECT_EQ(ChildProcess::start(testsupport::managerPath(), {"--address", path})->waitExit(),
                  1);
        EXPECT_NE(connectToAddress(path), nullptr);
        struct stat info;
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, c.mode);
        manager->signal(c.sig);
        EXPECT_EQ(manager->waitExit(), 0);
        EXPECT_NE(::stat(path.c_str(), &info), 0);
        ::rmdir(directory.c_str());
    }
}

// Whatever is at the address and is not a socket belongs to someone: it is
// left as it is, a symbolic link is not followed, and the manager does not
// start.
TEST(ManagerSocketFileTest, AnythingButASocketAtTheAddressIsLeftAlone) {
    const std::string directory = temporaryDirectory();
    const std::string path = directory + "/manager";
    const std::string target = directory + "/precious";
    std::ofstream(target) << "keep me";
    for (const std::string what : {"a file", "a symbolic link to a file", "a directory"}) {
        SCOPED_TRACE(what);
        if (what == "a file") std::ofstream(path) << "keep me";
        if (what == "a symbolic link to a file") {
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        }
        if (what == "a directory") {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        }
        struct stat before;
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        const ProgramResult result = runProgram(managerPath(), {"--address", path});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, "svcmgrd: cannot listen at " + path +
                                  ": something other than a socket is there; it is left as it "
                                  "is\n");
        struct stat after;
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
    }
    ::unlink(target.c_str());
    ::rmdir(directory.c_str());
}

// What the system may hand over at descriptor 3.
enum class Passed { UnixListener, UnixUnlistening, UnixDatagram, TcpListener, Pipe };

UniqueFd makePassed(Passed kind) {
    if (kind == Passed::Pipe) {
        int ends[2];
        if (::pipe(ends) != 0) return UniqueFd();
        ::close(ends[1]);
        return UniqueFd(ends[0]);
    }
    if (kind == Passed::TcpListener) {
        UniqueFd tcp(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(tcp.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
            ::listen(tcp.get(), 1) != 0) {
            return UniqueFd();
        }
        return tcp;
    }
    UniqueFd local(::socket(AF_UNIX, kind == Passed::UnixDatagram ? SOCK_DGRAM : SOCK_STREAM, 0));
    // Only the family: the kernel binds an abstract name of its own choosing.
    const sa_family_t family = AF_UNIX;
    if (::bind(local.get(), reinterpret_cast<const sockaddr*>(&family), sizeof family) != 0) {
        return UniqueFd();
    }
    if (kind == Passed::UnixListener && ::listen(local.get(), 1) != 0) return UniqueFd();
    return local;
}

// Calls takeActivatedListener as svcmgrd meets it: `passed` at descriptor 3
// and the variables set; whatever the test process had at descriptor 3
// waits elsewhere meanwhile. What came of it, in words: "listener N" and
// how it is set, "nothing taken" and whether descriptor 3 is still open,
// or the complaint; and whether the variables are still there.
std::string activateWith(int passed, const std::string& pid, const char* count) {
    const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
    if (::dup2(passed, 3) != 3) return std::string("dup2: ") + std::strerror(errno);
    ::setenv("LISTEN_PID", pid.c_str(), 1);
    ::setenv("LISTEN_FDS", count, 1);
    ::setenv("LISTEN_FDNAMES", "manager", 1);
    UniqueFd listener;
    std::string what;
    if (!takeActivatedListener(&listener, &what)) {
        if (what.empty()) what = "refused with no reason";
        if (listener.valid()) what += ", yet a listener";
    } else if (!listener.valid()) {
        what = ::fcntl(3, F_GETFD) != -1 ? "nothing taken, 3 open" : "nothing taken, 3 closed";
    } else {
        what = "listener " + std::to_string(listener.get());
        if ((::fcntl(listener.get(), F_GETFD) & FD_CLOEXEC) != 0) what += ", close-on-exec";
        if ((::fcntl(listener.get(), F_GETFL) & O_NONBLOCK) != 0) what += ", non-blocking";
    }
    if (std::getenv("LISTEN_PID") || std::getenv("LISTEN_FDS") || std::getenv("LISTEN_FDNAMES")) {
        what += "; the variables kept";
    }
    if (listener.get() == 3) listener.release();  // closed as descriptor 3 is restored
    if (saved >= 0) {
        ::dup2(saved, 3);
        ::close(saved);
    } else {
        ::close(3);
    }
    return what;
}

TEST(ManagerSocketActivationTest, TakesOneListeningUnixStreamSocketAndRefusesTheRest) {
    const std::string self = std::to_string(::getpid());
    const std::string other = std::to_string(::getpid() + 1);
    const struct {
        Passed passed;
        std::string pid;
        const char* count;
        const char* outcome;
    } cases[] = {
        {Passed::UnixListener, self, "1", "listener 3, close-on-exec, non-blocking"},
        {Passed::UnixListener, other, "1", "nothing taken, 3 open"},  // for another process
        {Passed::UnixListener, self, "0", "nothing taken, 3 open"},
        {Passed::UnixListener, self, "2", "LISTEN_FDS is 2; svcmgrd serves on one socket"},
        {Passed::UnixListener, self, "1x", "LISTEN_FDS is 1x; svcmgrd serves on one socket"},
        {Passed::Pipe, self, "1", "the descriptor passed is not a socket"},
        {Passed::UnixDatagram, self, "1", "the socket passed is not a stream socket"},
        {Passed::UnixUnlistening, self, "1", "the socket passed is not listening"},
        {Passed::TcpListener, self, "1", "the socket passed is not a Unix socket"},
    };
    for (const auto& c : cases) {
        const UniqueFd passed = makePassed(c.passed);
        ASSERT_TRUE(passed.valid());
        EXPECT_EQ(activateWith(passed.get(), c.pid, c.count), c.outcome);
    }
}

}  // namespace
}  // namespace parcall::testing
