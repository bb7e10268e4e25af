// SPDX-License-Identifier: Apache-2.0
// parcall end to end: the built binary run as a child against a private
// svcmgrd and svcdemo services, checking stdout, stderr and the exit status
// byte for byte, and the transactions the services received (svcdemo logs
// each before replying, so all of them are in its pipe once parcall exits).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "Hex.h"
#include "ManagerConnections.h"
#include "PrintedText.h"
#include "TestSupport.h"
#include "WireBytes.h"

using namespace testsupport;

namespace {

// The usage text, line by line.
std::string usageText() {
    std::string text;
    for (const char* line :
         {"Usage: parcall [-h|-?]", "       parcall list", "       parcall check SERVICE",
          "       parcall call SERVICE CODE [i32 INT | s16 STR] ...",
          "Options:", "   i32: Write the integer INT into the send parcel.",
          "   s16: Write the UTF-16 string STR into the send parcel."}) {
        text += std::string(line) + "\n";
    }
    return text;
}

const std::string kUsage = usageText();

const std::string kCafe = "caf\xc3\xa9.svc";  // a name with a byte >= 128
// A descriptor that would forge a listing and clear the screen if printed.
const std::string kHostileDescriptor = "\x1b[2J\r\nFound 0 services:\a";

std::vector<uint8_t> bytesOf(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The "Result: " line of an echoed request: the platform's print of those bytes.
std::string resultLine(const std::string& requestHex) {
    return resultLineOf(parcelOf(bytesOf(requestHex)));
}

// The interface token "org.example.IDemo": its 17 units, padded to a word.
const std::string kDemoToken = unspaced(
    "11000000 6f007200 67002e00 65007800 61006d00 70006c00 65002e00 49004400 65006d00 "
    "6f000000");

std::string query(const std::string& name) {
    return name + " code=1598968902 flags=0 data=";
}

std::string sent(const std::string& name, const std::string& code, const std::string& hex) {
    return name + " code=" + code + " flags=0 data=" + unspaced(hex);
}

// The run gave exactly this output, diagnostics and exit status.
void expectRun(const ProgramResult& result, const std::string& out, const std::string& err,
               int status, const std::string& label = "") {
    EXPECT_EQ(result.out, out) << label;
    EXPECT_EQ(result.err, err) << label;
    EXPECT_EQ(result.exitStatus, status) << label;
}

struct ToolCase {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::vector<std::string> transactions;  // as svcdemo logs them, in order
};

class ToolEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform.ok());
        demo = platform.startDemo({"--broken", "broken", "--echo", "demo=org.example.IDemo",
                                   "--echo", "empty=", "--echo", kCafe + "=d\xc3\xa9sc", "--echo",
                                   "hostile=" + kHostileDescriptor});
        ASSERT_NE(demo, nullptr);
    }

    void expectRuns(const std::vector<ToolCase>& cases) {
        for (const ToolCase& c : cases) {
            const std::string label = ::testing::PrintToString(c.args);
            expectRun(platform.runTool(c.args), c.out, c.err, c.status, label);
            EXPECT_EQ(demo->takeLines(), c.transactions) << label;
        }
    }

    PrivatePlatform platform;
    ChildProcess* demo = nullptr;
};

const std::string kListing =
    "Found 5 services:\n"
    "0\tbroken: []\n"
    "1\tcaf?.svc: [d?sc]\n"
    "2\tdemo: [org.example.IDemo]\n"
    "3\tempty: []\n"
    "4\thostile: [?[2J??Found 0 services:?]\n";
const std::vector<std::string> kListingQueries = {query("broken"), query(kCafe), query("demo"),
                                                  query("empty"), query("hostile")};

// Far past the longest name, and past what a request to the manager holds.
const std::string kTooLong(2100, 'n');

// The commands, their options and their usage errors, one table.
TEST_F(ToolEndToEnd, CommandsOptionsAndUsageErrors) {
    const auto absent = [](const std::string& name) {
        return "parcall: Service " + name + " does not exist\n";
    };
    expectRuns({
        {{}, kUsage, "", 0, {}},
        {{"-h"}, kUsage, "", 0, {}},
        {{"-?"}, kUsage, "", 0, {}},
        {{"-h", "list"}, kUsage, "", 0, {}},
        {{"-?", "call", "demo", "1"}, kUsage, "", 0, {}},
        {{"-h", "stat"}, kUsage, "", 0, {}},
        {{"-h", "-h"}, kUsage, "", 0, {}},
        {{"stat"}, kUsage, "parcall: Unknown command stat\n", 10, {}},
        {{"LIST"}, kUsage, "parcall: Unknown command LIST\n", 10, {}},
        {{""}, kUsage, "parcall: Unknown command \n", 10, {}},
        {{"-"}, kUsage, "parcall: Unknown command -\n", 10, {}},
        {{"--"}, kUsage, "", 0, {}},
        {{"--", "-h"}, kUsage, "parcall: Unknown command -h\n", 10, {}},
        {{"--", "list"}, kListing, "", 0, kListingQueries},
        {{"-h", "--", "list"}, kUsage, "", 0, {}},
        {{"list"}, kListing, "", 0, kListingQueries},
        {{"list", "extra", "words"}, kListing, "", 0, kListingQueries},
        {{"list", "-h"}, kListing, "", 0, kListingQueries},
        {{"check", "demo"}, "Service demo: found\n", "", 0, {}},
        {{"check", "broken"}, "Service broken: found\n", "", 0, {}},
        {{"check", "missing"}, "Service missing: not found\n", "", 0, {}},
        {{"check", "missing", "demo"}, "Service missing: not found\n", "", 0, {}},
        {{"check", "Demo"}, "Service Demo: not found\n", "", 0, {}},
        {{"check", ""}, "Service : not found\n", "", 0, {}},
        {{"check", kCafe}, "Service " + kCafe + ": found\n", "", 0, {}},
        {{"check", "\xff\x80"}, "Service \xff\x80: not found\n", "", 0, {}},
        {{"check", "-h"}, "Service -h: not found\n", "", 0, {}},
        // Names no one can register: not found, and the manager not lost.
        {{"check", kTooLong}, "Service " + kTooLong + ": not found\n", "", 0, {}},
        {{"check", "de\tmo"}, "Service de\tmo: not found\n", "", 0, {}},
        {{"check"}, kUsage, "parcall: No service specified for check\n", 10, {}},
        {{"call"}, kUsage, "parcall: No service specified for call\n", 10, {}},
        {{"call", "demo"}, kUsage, "parcall: No code specified for call\n", 10, {}},
        {{"call", "missing"}, kUsage, "parcall: No code specified for call\n", 10, {}},
        {{"call", "missing", "1"}, "", absent("missing"), 10, {}},
        {{"call", kTooLong, "1"}, "", absent(kTooLong), 10, {}},
        {{"call", "missing", "1", "bogus"}, "", absent("missing"), 10, {}},
        {{"call", "broken", "1"}, "", absent("broken"), 10, {query("broken")}},
        {{"call", "empty", "1"}, "", absent("empty"), 10, {query("empty")}},
    });

    // The whole argument vector given: an unknown letter, or none at all.
    const std::vector<std::string> env{platform.environmentEntry()};
    expectRun(runProgramWithArgv(toolPath(), {"parcall", "-x", "list"}, env), kUsage,
              "parcall: invalid option -- 'x'\n", 0);
    expectRun(runProgramWithArgv(toolPath(), {}, env), kUsage, "", 0);

    const ProgramResult result = platform.runTool({"-hx", "call", "demo", "1"});
    EXPECT_EQ(result.out, kUsage);
    EXPECT_NE(result.err.find("invalid option"), std::string::npos) << result.err;
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(demo->takeLines().empty());

    // Output that standard output does not take is a failure of its own: a
    // full disk, or a standard output closed from the start.
    if (!runUnderEmulator()) {  // redirects in a shell of the host
        const std::pair<const char*, const char*> outputs[] = {
            {">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
        for (const auto& [redirect, error] : outputs) {
            for (const std::vector<std::string>& args :
                 std::vector<std::vector<std::string>>{{"list"}, {"-h"}, {"check", "demo"}}) {
                std::vector<std::string> shell = {
                    "-c", std::string("exec \"$0\" \"$@\" ") + redirect, toolPath()};
                shell.insert(shell.end(), args.begin(), args.end());
                const ProgramResult written =
                    runProgram("/bin/sh", shell, {platform.environmentEntry()});
                EXPECT_EQ(written.err, std::string("parcall: write error: ") + error + "\n")
                    << redirect << ::testing::PrintToString(args);
                EXPECT_EQ(written.exitStatus, 1);
            }
        }
        demo->takeLines();
    }
}

// A stand-in for a manager that stops answering or hangs up: it listens at
// an address of its own and never accepts, or accepts and closes at once.
class FailingManager {
  public:
    explicit FailingManager(bool hangsUp)
        : address_("@parcall-test-failing-" + std::to_string(getpid()) +
                   (hangsUp ? "-hangs-up" : "-silent")) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const parcall::ManagerAddress where = managerAddress(address_);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&where.socketAddress),
                   where.length) != 0 ||
            ::listen(listener_, 16) != 0) {
            ADD_FAILURE() << "cannot listen at " << address_;
        }
        if (hangsUp) {
            closer_ = std::thread([this] {
                for (int accepted; (accepted = ::accept(listener_, nullptr, nullptr)) >= 0;) {
                    ::close(accepted);
                }
            });
        }
    }
    ~FailingManager() {
        // Wakes the closer's accept with an error.
        ::shutdown(listener_, SHUT_RDWR);
        if (closer_.joinable()) closer_.join();
        ::close(listener_);
    }
    const std::string& address() const { return address_; }

  private:
    std::string address_;
    int listener_ = -1;
    std::thread closer_;
};

// A manager lost during the run is a failure whatever the command printed:
// one diagnostic at the end, and status 20.
TEST(ToolEndToEndAlone, ALostManagerIsReportedWithStatus20) {
    for (bool hangsUp : {false, true}) {
        const FailingManager manager(hangsUp);
        const std::string lost = "parcall: Lost the service manager: " +
                                 (hangsUp ? manager.address() + " closed the connection"
                                          : "no answer within 0.1 s from " + manager.address()) +
                                 "\n";
        const struct {
            std::vector<std::string> args;
            std::string out;
            std::string err;
        } cases[] = {
            {{"list"}, "Found 0 services:\n", lost},
            {{"check", "settings"}, "Service settings: not found\n", lost},
            {{"call", "settings", "4"}, "", "parcall: Service settings does not exist\n" + lost},
        };
        for (const auto& c : cases) {
            const ProgramResult result = runProgram(
                toolPath(), c.args,
                {"PARCALL_SERVICE_MANAGER=" + manager.address(), "PARCALL_TIMEOUT_MS=100"});
            expectRun(result, c.out, c.err, 20, ::testing::PrintToString(c.args));
        }
    }
}

TEST(ToolEndToEndAlone, WithoutAManagerOnlyTheDiagnosticAndStatus20) {
    const std::string nowhere =
        "PARCALL_SERVICE_MANAGER=@parcall-test-nobody-" + std::to_string(getpid());
    const std::vector<std::vector<std::string>> argumentLists = {
        {}, {"-h"}, {"-x"}, {"list"}, {"check", "demo"}, {"call", "demo", "1"}, {"stat"}};
    for (const auto& args : argumentLists) {
        const ProgramResult result = runProgram(toolPath(), args, {nowhere});
        expectRun(result, "",
                  "parcall: no service manager listens at @parcall-test-nobody-" +
                      std::to_string(getpid()) +
                      "\nparcall: Unable to get default service manager!\n",
                  20, ::testing::PrintToString(args));
    }
}

// A process that does not answer is asked once, whatever the number of its
// names: the listing of a thousand ends within about one timeout (asking
// each would outlast runProgram's limit many times over).
TEST(ToolEndToEndAlone, AHungProcessIsAskedOnceForAllItsNames) {
    PrivatePlatform platform({"--max-names-per-peer", "1000"});
    ASSERT_TRUE(platform.ok());
    std::vector<std::string> options;
    std::string out = "Found 1000 services:\n";
    std::string err;
    for (int i = 0; i < 1000; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "n%04d", i);
        options.insert(options.end(), {"--echo", std::string(name) + "=d"});
        out += std::to_string(i) + "\t" + name + ": []\n";
        err += std::string("parcall: ") + name +
               (i == 0 ? " did not answer within 0.1 s\n"
                       : " was not asked: its process did not answer in time\n");
    }
    ChildProcess* hung = platform.startDemo(options);
    ASSERT_NE(hung, nullptr);
    hung->signal(SIGSTOP);
    const ProgramResult listed =
        runProgram(toolPath(), {"list"}, {platform.environmentEntry(), "PARCALL_TIMEOUT_MS=100"});
    hung->signal(SIGCONT);
    expectRun(listed, out, err, 0);
}

// A listing with its queries sent ahead prints what the sequential one
// prints, and each service gets the same queries in the same order: one
// process with one name more than the queries sent ahead at once (64), the
// other with exactly as many, their names interleaved, each descriptor its
// own so that a reply taken for another name's shows.
TEST(ToolEndToEndAlone, AListingWithQueriesSentAheadIsTheSequentialOne) {
    PrivatePlatform platform({"--max-names-per-peer", "100"});
    ASSERT_TRUE(platform.ok());
    std::vector<std::string> first, second, firstQueries, secondQueries;
    std::string out = "Found 129 services:\n";
    for (int i = 0; i < 65; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "a%03d", i);
        first.insert(first.end(), {"--echo", std::string(name) + "=A" + name});
        firstQueries.push_back(query(name));
        out += std::to_string(2 * i) + "\t" + name + ": [A" + name + "]\n";
        if (i == 64) break;
        second.insert(second.end(), {"--echo", std::string(name) + "b=B" + name});
        secondQueries.push_back(query(std::string(name) + "b"));
        out += std::to_string(2 * i + 1) + "\t" + name + "b: [B" + name + "]\n";
    }
    ChildProcess* a = platform.startDemo(first);
    ChildProcess* b = platform.startDemo(second);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    const ProgramResult listed = platform.runTool({"list"});
    EXPECT_EQ(listed.out, out);
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(a->takeLines(), firstQueries);
    EXPECT_EQ(b->takeLines(), secondQueries);
}

// The listing's object is used only while its process is there: a1 and a3
// in process A, a2 in C, which holds the listing at a2 while A dies and,
// in one case, B takes a3 over. The line of a3 is then what a lookup gives
// at that moment, with no diagnostic about A.
TEST(ToolEndToEndAlone, AListedObjectIsUsedOnlyWhileItsProcessIsThere) {
    if (runUnderEmulator()) GTEST_SKIP() << "merges the streams in a shell of the host";
    for (const bool successor : {false, true}) {
        SCOPED_TRACE(successor ? "a3 taken over by B" : "a3 gone with A");
        PrivatePlatform platform;
        ASSERT_TRUE(platform.ok());
        ChildProcess* first = platform.startDemo({"--echo", "a1=A", "--echo", "a3=A"});
        ChildProcess* slow = platform.startDemo({"--echo", "a2=C"});
        ASSERT_TRUE(first != nullptr && slow != nullptr);
        slow->signal(SIGSTOP);
        auto tool = ChildProcess::start("/bin/sh", {"-c", "exec \"$0\" list 2>&1", toolPath()},
                                        {platform.environmentEntry()});
        ASSERT_NE(tool, nullptr);
        // a1's line is out once a2 is looked up; a2's query then waits on C.
        ASSERT_TRUE(tool->waitForLine("0\ta1: [A]"));
        first->signal(SIGKILL);
        ASSERT_EQ(first->waitExit(), 128 + SIGKILL);
        // Asked about a3, the manager finds A gone and drops its names.
        ASSERT_EQ(platform.runTool({"check", "a3"}).out, "Service a3: not found\n");
        if (successor) {
            ASSERT_NE(platform.startDemo({"--echo", "a3=B"}), nullptr);
        }
        slow->signal(SIGCONT);
        EXPECT_EQ(tool->waitExit(), 0);
        const std::vector<std::string> expected = {"Found 3 services:", "1\ta2: [C]",
                                                   successor ? "2\ta3: [B]" : "2\ta3: []"};
        EXPECT_EQ(tool->takeLines(), expected);
    }
}

// Each row's request is the token and the payload, worked out by hand from
// the layout; a row with a complaint ends in a usage error after sending.
TEST_F(ToolEndToEnd, CallCodesArgumentWordsAndAServiceThatDoesNotAnswer) {
    struct CallCase {
        std::vector<std::string> words;  // after "call demo"
        std::string code;                // as svcdemo logs it
        std::string payload;             // after the token
        std::string complaint = "";
    };
    const std::string emptyRecord =
        "ffffffff ffffffff ffffffff 00000000 ffffffff 00000000 ffffffff";
    const CallCase cases[] = {
        {{"7"}, "7", ""},
        {{"-1"}, "4294967295", ""},
        {{"abc"}, "0", ""},
        {{"0x10"}, "0", ""},
        {{" +12"}, "12", ""},
        {{"4294967296"}, "2147483647", ""},
        {{"-2147483649"}, "2147483648", ""},
        {{"1", "i32", "-5"}, "1", "fbffffff"},
        {{"1", "i32", "s16"}, "1", "00000000"},
        {{"1", "i32", "4294967296"}, "1", "ffffff7f"},
        {{"1", "s16", ""}, "1", "00000000"},
        {{"1", "s16", "hi"}, "1", "02000000 68006900"},
        {{"1", "s16", "\xc3\xa9\xf0\x9f\x98\x80"}, "1", "03000000 e9003dd8 00de0000"},
        {{"1", "null", "null"}, "1", "00000000 00000000 00000000 00000000"},
        {{"1", "intent"}, "1", emptyRecord},
        {{"1", "intent", "categories=a,b", "launchFlags"}, "1", emptyRecord},
        {{"1", "intent", "data=x", "i32", "5"},
         "1",
         "ffffffff 01000000 78000000 ffffffff 00000000 ffffffff 00000000 ffffffff"},
        // Every kind of word in one call.
        {{"1234", "i32", "42", "s16", "hi", "null", "intent", "action=VIEW", "launchFlags=16"},
         "1234",
         "2a000000 02000000 68006900 00000000 00000000 04000000 56004900 45005700 ffffffff "
         "ffffffff 10000000 ffffffff 00000000 ffffffff"},
        {{"3", "i32"}, "3", "", "parcall: no integer supplied for 'i32'\n"},
        {{"3", "s16"}, "3", "", "parcall: no string supplied for 's16'\n"},
        {{"3", ""}, "3", "", "parcall: unknown option \n"},
        {{"3", "-h"}, "3", "", "parcall: unknown option -h\n"},
        {{"3", "i32", "1", "bogus", "i32", "2"},
         "3",
         "01000000",
         "parcall: unknown option bogus\n"},
        // After an intent, the word without a key is the bad one.
        {{"1", "intent", "action=A", "="},
         "1",
         "01000000 41000000" + emptyRecord.substr(8),
         "parcall: unknown option =\n"},
    };
    std::vector<ToolCase> runs;
    for (const CallCase& c : cases) {
        std::vector<std::string> args{"call", "demo"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const std::string request = kDemoToken + unspaced(c.payload);
        const bool bad = !c.complaint.empty();
        runs.push_back({args,
                        resultLine(request) + (bad ? kUsage : ""),
                        c.complaint,
                        bad ? 10 : 0,
                        {query("demo"), sent("demo", c.code, request)}});
    }
    // A non-ASCII descriptor travels as the token in full, not narrowed:
    // "d\u00e9sc", 4 units.
    const std::string cafeRequest = unspaced("04000000 6400e900 73006300");
    runs.push_back({{"call", kCafe, "2"},
                    resultLine(cafeRequest),
                    "",
                    0,
                    {query(kCafe), sent(kCafe, "2", cafeRequest)}});
    expectRuns(runs);

    // A request over the platform's 1 MiB frame limit fails in transit; the
    // reply is printed all the same and the status stays 0.
    std::vector<std::string> args{"call", "demo", "5"};
    for (int i = 0; i < 9; ++i) {
        args.push_back("s16");
        args.push_back(std::string(65536, 'x'));
    }
    const ProgramResult result = platform.runTool(args);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind("Result: ", 0), 0u);
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_EQ(demo->takeLines(), std::vector<std::string>{query("demo")});

    // A service that does not answer is named on standard error, and the
    // command goes on as for an absent one. A listing asks its process once:
    // the process's other names are not asked, and say so.
    demo->signal(SIGSTOP);
    const std::vector<std::string> briefly = {platform.environmentEntry(),
                                              "PARCALL_TIMEOUT_MS=100"};
    const ProgramResult called = runProgram(toolPath(), {"call", "demo", "1"}, briefly);
    EXPECT_EQ(called.out, "");
    EXPECT_EQ(called.err,
              "parcall: demo did not answer within 0.1 s\n"
              "parcall: Service demo does not exist\n");
    EXPECT_EQ(called.exitStatus, 10);
    const ProgramResult listed = runProgram(toolPath(), {"list"}, briefly);
    EXPECT_EQ(listed.out,
              "Found 5 services:\n0\tbroken: []\n1\tcaf?.svc: []\n2\tdemo: []\n3\tempty: []\n"
              "4\thostile: []\n");
    std::string late = "parcall: broken did not answer within 0.1 s\n";
    for (const char* name : {"caf\xc3\xa9.svc", "demo", "empty", "hostile"}) {
        late += std::string("parcall: ") + name +
                " was not asked: its process did not answer in time\n";
    }
    EXPECT_EQ(listed.err, late);
    EXPECT_EQ(listed.exitStatus, 0);

    // Both streams in one pipe, from a copy of the tool under another name:
    // each diagnostic follows the line it concerns, and starts "parcall: ".
    if (!runUnderEmulator()) {
        const std::string copy = ::testing::TempDir() + "pc-" + std::to_string(getpid());
        ASSERT_EQ(runProgram("/bin/cp", {toolPath(), copy}).exitStatus, 0);
        const ProgramResult merged =
            runProgram("/bin/sh", {"-c", "exec \"$0\" list 2>&1", copy}, briefly);
        ::unlink(copy.c_str());
        std::string lines = "Found 5 services:\n";
        const char* shown[] = {"broken", "caf?.svc", "demo", "empty", "hostile"};
        for (size_t i = 0, at = 0; i < 5; ++i) {
            const size_t end = late.find('\n', at) + 1;
            lines += std::to_string(i) + "\t" + shown[i] + ": []\n" + late.substr(at, end - at);
            at = end;
        }
        EXPECT_EQ(merged.out, lines);
    }
    demo->signal(SIGCONT);
}

}  // namespace
