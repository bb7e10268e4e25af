// SPDX-License-Identifier: Apache-2.0
// Running the project's programs from tests: a program run to its end with
// its output captured, a long-running child read line by line, and a private
// service manager per test so that tests never meet each other's services.
//
// Children are started with posix_spawn from an argument vector, never
// through a shell; every pipe is close-on-exec on our side, and every child
// is reaped, so a test leaves no process and no descriptor behind.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/wire/UniqueFd.h"

namespace testsupport {

struct ProgramResult {
    int exitStatus;  // the exit code, or 128 + the signal that ended the child
    std::string out;
    std::string err;
};

// Runs a program to its end. argv[0] is the program path; args follow. No
// shell. Environment: the current one with `env` entries ("K=V") added or
// overriding. stdin is /dev/null. Bounded: the child is killed after 30 s.
ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {});
// The same with the whole argv given (it may be empty: argc 0).
ProgramResult runProgramWithArgv(const std::string& path, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env = {});

// A long-running child. Its stdout is a pipe read line by line; its stderr
// passes through to the test's stderr.
class ChildProcess {
  public:
    static std::unique_ptr<ChildProcess> start(const std::string& path,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>& env = {});

    // Consumes lines up to and including the first equal to `line`; the lines
    // before it are kept for takeLines. False on timeout or end of output.
    bool waitForLine(const std::string& line, int timeoutMs = 10000);
    // The complete stdout lines available right now (without blocking) plus
    // the kept ones, removed from the queue.
    std::vector<std::string> takeLines();
    void signal(int sig);
    // The exit status as in ProgramResult; -1 on timeout.
    int waitExit(int timeoutMs = 10000);
    pid_t pid() const { return pid_; }
    // SIGKILL and reap if still running.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

  private:
    ChildProcess(pid_t pid, parcall::UniqueFd out);
    // Reads what the pipe holds into the queue; waits up to `timeoutMs`
    // (0: not at all) for the first bytes. False at end of output.
    bool readAvailable(int timeoutMs);

    pid_t pid_;
    parcall::UniqueFd out_;
    bool exited_ = false;
    int exitStatus_ = -1;
    std::string partial_;             // bytes after the last newline
    std::vector<std::string> lines_;  // complete lines not taken yet
};

// One private service manager: svcmgrd on an abstract address of its own.
class PrivatePlatform {
  public:
    // Starts svcmgrd --address @parcall-test-<pid>-<counter>-<random>, with
    // `managerOptions` after it, and waits for its "ready"; failure is
    // recorded in ok(), not asserted.
    explicit PrivatePlatform(const std::vector<std::string>& managerOptions = {});
    ~PrivatePlatform();  // stops the demos, then the manager

    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }
    std::string environmentEntry() const { return "PARCALL_SERVICE_MANAGER=" + address_; }

    // Ends the manager with `signal` and returns its exit status, leaving
    // the address free; the demos serve on and seek it every few
    // milliseconds.
    int stopManager(int signal);
    // A new manager at the same address with the same options; false when
    // it does not say "ready".
    bool startManager();

    // svcdemo with `args`, once it said "ready"; null on failure. Owned here.
    ChildProcess* startDemo(const std::vector<std::string>& args);
    ChildProcess* manager() { return manager_.get(); }
    // The built parcall with environmentEntry().
    ProgramResult runTool(const std::vector<std::string>& args);

    PrivatePlatform(const PrivatePlatform&) = delete;
    PrivatePlatform& operator=(const PrivatePlatform&) = delete;

  private:
    std::string address_;
    std::vector<std::string> managerArgs_;
    std::unique_ptr<ChildProcess> manager_;
    std::vector<std::unique_ptr<ChildProcess>> demos_;
    bool ok_ = false;
};

// True when the project's programs run under an emulator: a cross build.
bool runUnderEmulator();

const char* toolPath();
const char* managerPath();
const char* demoPath();

}  // namespace testsupport
