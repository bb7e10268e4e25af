// SPDX-License-Identifier: Apache-2.0
// svcdemo's default set end to end: the built svcdemo with no options on a
// private manager, reached through the built parcall, as a newcomer meets it.
#include <gtest/gtest.h>

#include "Hex.h"
#include "PrintedText.h"
#include "TestSupport.h"
#include "platform/Parcel.h"

using namespace testsupport;
using parcall::Parcel;
using parcall::String16;

namespace {

// Each test gets its own manager and a svcdemo started with no options; a failing ASSERT in SetUp
// skips the test body.
class DemoEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform.ok());
        demo = platform.startDemo({});
        ASSERT_NE(demo, nullptr);
    }

    // Runs parcall and expects status 0, nothing on stderr, and one result
    // line equal to the print of `expected`.
    void expectResult(const std::vector<std::string>& args, const Parcel& expected) {
        // args[1] and args[2] are the service and the code, so every caller must pass at least
        // three words.
        SCOPED_TRACE(args[1] + " " + args[2]);
        const ProgramResult result = platform.runTool(args);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitStatus, 0);
        // The expected text is printed from the parcel by resultLineOf, so a mismatch shows as a
        // difference between printed lines.
        EXPECT_EQ(result.out, resultLineOf(expected));
    }

    PrivatePlatform platform;
    ChildProcess* demo = nullptr;
};

// Each value becomes one int32, so words({-3, -1}) stands for a reply of two 32-bit values.
Parcel words(std::initializer_list<int32_t> values) {
    Parcel parcel;
    for (int32_t value : values) parcel.writeInt32(value);
    return parcel;
}

Parcel text(const char* utf8) {
    Parcel parcel;
    parcel.writeString16(String16(utf8));
    return parcel;
}

// The four services appear sorted by name and numbered from 0.
TEST_F(DemoEndToEnd, ListShowsTheFourServices) {
    const ProgramResult result = platform.runTool({"list"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out,
              "Found 4 services:\n"
              "0\tcalculator: [demo.ICalculator]\n"
              "1\techo: [demo.IEcho]\n"
              "2\tlauncher: [demo.ILauncher]\n"
              "3\tsettings: [demo.ISettings]\n");
}

TEST_F(DemoEndToEnd, EachArgumentWordReachesAService) {
    // Code 1 adds: 40 + 2 gives 42.
    expectResult({"call", "calculator", "1", "i32", "40", "i32", "2"}, words({42}));
    // Code 4 divides with truncation toward zero: -7 / 2 gives the quotient -3 and the remainder
    // -1.
    expectResult({"call", "calculator", "4", "i32", "-7", "i32", "2"}, words({-3, -1}));
    // The value stored here is read back by the next call, because both calls reach the same demo.
    expectResult({"call", "settings", "1", "s16", "wifi", "s16", "on"}, words({-1}));
    expectResult({"call", "settings", "2", "s16", "wifi"}, text("on"));
    // Intent fields that were not given print as (none).
    expectResult({"call", "launcher", "1", "intent", "action=VIEW", "launchFlags=16"},
                 text("action=VIEW data=(none) type=(none) launchFlags=16 component=(none)"));

    Parcel echoed;
    echoed.writeInterfaceToken(String16("demo.IEcho"));
    echoed.writeString16(String16("hi"));
    echoed.writeInt32(0);  // null: a null object reference is two zero words
    echoed.writeInt32(0);
    expectResult({"call", "echo", "1", "s16", "hi", "null"}, echoed);

    // The service saw each request as sent, after the descriptor query.
    const std::vector<std::string> log = demo->takeLines();
    // Only the last two lines are checked; this ASSERT keeps log.size() - 2 from wrapping around
    // when fewer lines came.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "echo code=1598968902 flags=0 data=");
    // The logged data is the hex of the request parcel, token included, so it equals the echoed
    // reply byte for byte.
    EXPECT_EQ(log.back(), "echo code=1 flags=0 data=" + hexOf(echoed));
}

TEST_F(DemoEndToEnd, RefusalsComeBackAsFailedTransactions) {
    struct Case {
        std::vector<std::string> args;
        parcall::Status status;
    };
    // Dividing by 0, 2147483647 + 1 overflowing int32, a missing second argument and an i32 where
    // launcher wants an intent are all refused with BAD_VALUE; code 2 is unknown to echo.
    const Case cases[] = {
        {{"call", "echo", "2"}, parcall::STATUS_UNKNOWN_CODE},
        {{"call", "calculator", "4", "i32", "1", "i32", "0"}, parcall::STATUS_BAD_VALUE},
        {{"call", "calculator", "1", "i32", "2147483647", "i32", "1"}, parcall::STATUS_BAD_VALUE},
        {{"call", "settings", "1", "s16", "key"}, parcall::STATUS_BAD_VALUE},
        {{"call", "launcher", "1", "i32", "1"}, parcall::STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        Parcel failed;
        // Each expected reply is a parcel that carries only the status, as a transaction error.
        failed.setTransactionError(c.status);
        expectResult(c.args, failed);
    }
}

TEST(DemoCommandLine, HelpVersionAndMalformedOptions) {
    // Both spellings of help must give the usage text, including the calculator's divide line and
    // the version option.
    for (const char* word : {"-h", "--help"}) {
        const ProgramResult help = runProgram(demoPath(), {word});
        EXPECT_EQ(help.exitStatus, 0);
        EXPECT_EQ(help.out.rfind("Usage: svcdemo ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("4 DIVIDE I I"), std::string::npos);
        EXPECT_NE(help.out.find("--version"), std::string::npos);
    }
    const ProgramResult version = runProgram(demoPath(), {"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    // PARCALL_VERSION comes from the build, so the check follows whatever version was built.
    EXPECT_EQ(version.out, std::string("svcdemo ") + PARCALL_VERSION + "\n");

    // The manager's own wording for an unknown option (svcmgrd(8)).
    const std::pair<std::vector<std::string>, std::string> malformed[] = {
        {{"--bogus"}, "svcdemo: unknown option '--bogus'\nTry 'svcdemo --help'.\n"},
        {{"--echo", "a=b", "-x"}, "svcdemo: unknown option '-x'\nTry 'svcdemo --help'.\n"},
        {{"--echo"}, "svcdemo: --echo needs a value\n"},
        {{"--echo", "nodescriptor"}, "svcdemo: not NAME=DESCRIPTOR: nodescriptor\n"},
    };
    // Every malformed command line must end with status 2, nothing on stdout and exactly the
    // expected complaint on stderr.
    for (const auto& [args, complaint] : malformed) {
        const ProgramResult result = runProgram(demoPath(), args);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, complaint);
    }
}

}  // namespace
