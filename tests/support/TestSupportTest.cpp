// SPDX-License-Identifier: Apache-2.0
// The test support itself: what a child sees (argv, environment, stdin),
// what comes back (output, status, signals), and that nothing is left
// behind: no process, no descriptor.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ProcessFigures.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

const std::string kShell = "/bin/sh";

bool processExists(pid_t pid) {
    return kill(pid, 0) == 0;
}

// What the child is given (argv as it is, the environment with entries added
// and replaced, an empty stdin) and what comes back of it, in full.
TEST(TestSupport, RunProgramGivesAndTakesEverythingVerbatim) {
    setenv("TESTSUPPORT_KEPT", "kept", 1);
    setenv("TESTSUPPORT_REPLACED", "old", 1);
    const struct {
        std::vector<std::string> script;  // for sh -c, and its arguments
        std::vector<std::string> env;
        ProgramResult result;
    } cases[] = {
        {{"printf 'out\\n'; printf 'err' >&2; exit 3"}, {}, {3, "out\n", "err"}},
        {{"printf '[%s]' \"$@\"", "zero", "a b", "*", "", "$HOME"},
         {},
         {0, "[a b][*][][$HOME]", ""}},
        {{"printf '%s %s %s' \"$TESTSUPPORT_KEPT\" \"$TESTSUPPORT_REPLACED\" \"$NEW\""},
         {"TESTSUPPORT_REPLACED=new", "NEW=x=y"},
         {0, "kept new x=y", ""}},
        {{"exec cat"}, {}, {0, "", ""}},
        {{"kill -9 $$"}, {}, {128 + SIGKILL, "", ""}},
        // More than a pipe holds, on both streams.
        {{"head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"},
         {},
         {0, std::string(300000, '\0'), std::string(200000, '\0')}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"-c"};
        args.insert(args.end(), c.script.begin(), c.script.end());
        const ProgramResult result = runProgram(kShell, args, c.env);
        EXPECT_EQ(result.exitStatus, c.result.exitStatus) << c.script[0];
        EXPECT_TRUE(result.out == c.result.out && result.err == c.result.err) << c.script[0];
    }
    EXPECT_EQ(runProgram("/nonexistent/program", {}).exitStatus, 127);
    // A shell keeps one of two entries of a name; a program that reads them
    // with getenv gets the first, so the one replaced must be gone.
    EXPECT_EQ(runProgram("/usr/bin/env", {}, {"TESTSUPPORT_REPLACED=new"}).out.find("REPLACED=old"),
              std::string::npos);
}

TEST(TestSupport, ChildProcessReadsLinesAndKeepsThoseBeforeTheAwaitedOne) {
    auto child = ChildProcess::start(kShell, {"-c", "echo a; echo ready; echo b; exec sleep 30"});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->waitForLine("ready"));
    ASSERT_TRUE(child->waitForLine("b"));
    EXPECT_EQ(child->takeLines(), std::vector<std::string>{"a"});
    EXPECT_TRUE(child->takeLines().empty());
    EXPECT_FALSE(child->waitForLine("never", 100));
    child->signal(SIGTERM);
    EXPECT_EQ(child->waitExit(), 128 + SIGTERM);
    EXPECT_EQ(child->waitExit(), 128 + SIGTERM);
}

TEST(TestSupport, ChildProcessSeesTheLastLinesAfterItsEnd) {
    auto child = ChildProcess::start(kShell, {"-c", "echo one; echo two; exit 4"});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->waitExit(), 4);
    EXPECT_EQ(child->takeLines(), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(child->waitForLine("three", 100));
}

TEST(TestSupport, NoProcessAndNoDescriptorIsLeftBehind) {
    const size_t before = openDescriptorCount(getpid());
    runProgram(kShell, {"-c", "echo x; echo y >&2"});
    runProgram("/nonexistent/program", {});
    auto child = ChildProcess::start(kShell, {"-c", "echo ready; exec sleep 30"});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->waitForLine("ready"));
    const pid_t pid = child->pid();
    EXPECT_EQ(child->waitExit(50), -1);
    child.reset();
    EXPECT_FALSE(processExists(pid));  // killed and reaped, so not even a zombie
    EXPECT_EQ(openDescriptorCount(getpid()), before);
}

TEST(TestSupport, PrivatePlatformServesItsOwnAddressAndStopsEverything) {
    pid_t managerPid;
    pid_t demoPid;
    {
        PrivatePlatform platform;
        ASSERT_TRUE(platform.ok());
        EXPECT_EQ(platform.address().rfind("@parcall-test-", 0), 0u);
        EXPECT_EQ(platform.environmentEntry(), "PARCALL_SERVICE_MANAGER=" + platform.address());
        ChildProcess* demo = platform.startDemo({"--echo", "svc=a.B"});
        ASSERT_NE(demo, nullptr);
        managerPid = platform.manager()->pid();
        demoPid = demo->pid();
        const ProgramResult result = platform.runTool({"check", "svc"});
        EXPECT_EQ(result.out, "Service svc: found\n");

        PrivatePlatform other;
        ASSERT_TRUE(other.ok());
        EXPECT_NE(other.address(), platform.address());
        EXPECT_EQ(other.runTool({"check", "svc"}).out, "Service svc: not found\n");
        EXPECT_EQ(other.startDemo({"--no-such-option"}), nullptr);
    }
    EXPECT_FALSE(processExists(managerPid));
    EXPECT_FALSE(processExists(demoPid));
}

}  // namespace
