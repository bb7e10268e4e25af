// SPDX-License-Identifier: Apache-2.0
#include "TestSupport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <random>
#include <sstream>

#include "ArgumentVector.h"

// environ is read directly, so the child's environment is built from the test's variables as they
// are now, including ones set with setenv just before the run.
extern char** environ;

namespace testsupport {
namespace {

using parcall::UniqueFd;

// kProgramTimeoutMs bounds a whole runProgram run before the child gets SIGKILL; kStopTimeoutMs
// bounds each wait for a child that was asked to stop.
constexpr int kProgramTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 5000;

// CLOCK_MONOTONIC keeps the deadlines below unaffected by changes to the wall clock; 2 s and
// 500000000 ns give 2500.
int64_t nowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds left until `deadline`, never negative.
int remainingMs(int64_t deadline) {
    const int64_t left = deadline - nowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Maps a wait status to the ProgramResult convention: exit code 3 stays 3, and death by SIGKILL
// (9) becomes 137; anything else, such as a stopped child, gives -1.
int statusFromWait(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Waits for child `pid` to end; its status as in ProgramResult.
int reap(pid_t pid) {
    int waitStatus = 0;
    // Retries when a signal interrupts the wait, so the child is reaped rather than left as a
    // zombie.
    while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    return statusFromWait(waitStatus);
}

// The argument vector that runs `path` with `args`.
std::vector<std::string> argvOf(const std::string& path, const std::vector<std::string>& args) {
    // argv[0] is the path itself, as a shell would pass it.
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The current environment with each "K=V" of `overrides` replacing K.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> merged;
    // The key is everything before the first '=', so "NEW=x=y" has the key NEW, and an entry with
    // no '=' is its own key.
    auto keyOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string current = *entry;
        bool replaced = false;
        // Every override is checked against every entry: with environ {A=1, B=2} and overrides
        // {B=3, C=x}, A=1 is kept, B=2 is dropped, and B=3 and C=x are appended.
        for (const std::string& override : overrides) replaced |= keyOf(override) == keyOf(current);
        if (!replaced) merged.push_back(current);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

// Only these three programs go through the emulator; any other path, such as /bin/sh, is started
// as it is.
bool isBuiltProgram(const std::string& path) {
    return path == PARCALL_TOOL_PATH || path == PARCALL_SVCMGRD_PATH ||
           path == PARCALL_SVCDEMO_PATH;
}

// In a cross build the project's programs run under the build's emulator
// (user-mode qemu), which keeps the argument vector the program sees as it
// was given.
void runUnderEmulator(std::string& path, std::vector<std::string>& argv) {
    // The emulator setting is split on whitespace into a command and its options; an empty setting
    // gives no words and leaves the call unchanged.
    std::istringstream words(PARCALL_TEST_EMULATOR);
    std::vector<std::string> emulator{std::istream_iterator<std::string>(words), {}};
    if (emulator.empty() || !isBuiltProgram(path)) return;
    // Example: with emulator "qemu-arm -L /sysroot", path /b/parcall and argv {parcall, list}, the
    // path becomes qemu-arm and argv becomes {qemu-arm, -L, /sysroot, -0, parcall, /b/parcall,
    // list}. An empty argv passes "" after -0.
    emulator.push_back("-0");
    emulator.push_back(argv.empty() ? "" : argv.front());
    emulator.push_back(path);
    if (!argv.empty()) argv.erase(argv.begin());
    argv.insert(argv.begin(), emulator.begin(), emulator.end());
    path = emulator.front();
}

// Starts `path` with stdin on /dev/null, stdout on `outFd` and stderr on
// `errFd` (-1: the test's own). Returns the pid, or -1.
pid_t spawnChild(std::string path, std::vector<std::string> argv,
                 const std::vector<std::string>& env, int outFd, int errFd) {
    // This runs before the vectors are built, so the emulator's words are part of the argv handed
    // to posix_spawn.
    runUnderEmulator(path, argv);
    ArgumentVector arguments(std::move(argv));
    ArgumentVector environment(mergedEnvironment(env));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With stdin on /dev/null, any read sees end of file at once, so a child that reads input,
    // such as cat, ends instead of waiting forever.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // dup2 onto descriptor 1 makes a copy without close-on-exec, so the child keeps its stdout
    // while the pipe's own descriptors close at exec.
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);

    // The child starts with default signal handling whatever the test did.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    // The mask is copied here while the set is still empty, so the child blocks no signal; the
    // three signals added next only reach setsigdefault.
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Ignored signals stay ignored across exec, so SIGPIPE, SIGTERM and SIGINT are reset to
    // default here. A test that ignores SIGPIPE does not pass that on.
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, arguments.argv(),
                                  environment.argv());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// A pipe whose read end (only) does not block; both ends close on exec.
// Both invalid when there is none.
struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

Pipe openPipe() {
    int fds[2];
    // O_CLOEXEC is set when the pipe is created, so no child spawned meanwhile inherits these
    // ends. On failure both ends are left invalid.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    // Only the read end is made non-blocking, so drain stops at an empty pipe while the child's
    // writes still block when the pipe is full.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads what `fd` holds right now into `into`; false at end of file.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        // Reads 4096-byte chunks until the pipe is empty (EAGAIN, returns true), at end of file
        // (false) or on another error (false); EINTR simply retries.
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            into.append(buffer, static_cast<size_t>(count));
        } else if (count == 0) {
            return false;
        } else if (errno != EINTR) {
            return errno == EAGAIN;
        }
    }
}

}  // namespace

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    return runProgramWithArgv(path, argvOf(path, args), env);
}

ProgramResult runProgramWithArgv(const std::string& path, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env) {
    ProgramResult result{-1, "", ""};
    // One pipe is for stdout and one for stderr; if either cannot be made, the result stays exit
    // -1 with no output.
    Pipe pipes[2] = {openPipe(), openPipe()};
    if (!pipes[0].readEnd.valid() || !pipes[1].readEnd.valid()) return result;
    const pid_t pid = spawnChild(path, argv, env, pipes[0].writeEnd.get(), pipes[1].writeEnd.get());
    // The parent's write ends are closed right after the spawn; otherwise the read ends would
    // never see end of file.
    for (Pipe& pipe : pipes) pipe.writeEnd.reset();
    UniqueFd* fds[2] = {&pipes[0].readEnd, &pipes[1].readEnd};
    std::string* texts[2] = {&result.out, &result.err};

    // Both streams are read in one loop, so a child filling one pipe (300000 bytes on stdout, say)
    // is not stuck while the other is read.
    const int64_t deadline = nowMs() + kProgramTimeoutMs;
    // A failed spawn counts as killed: there is nothing to kill, and with the write ends closed
    // both reads end at once.
    bool killed = pid < 0;
    while (fds[0]->valid() || fds[1]->valid()) {
        pollfd waitFor[2] = {{fds[0]->get(), POLLIN, 0}, {fds[1]->get(), POLLIN, 0}};
        // Before the kill, the wait is bounded by the 30 s deadline; after it, each wait lasts at
        // most one second.
        const int ready = poll(waitFor, 2, killed ? 1000 : remainingMs(deadline));
        if (ready == 0 && killed) break;  // a grandchild holds the pipe; give up on it
        // On timeout the child is killed once, and the loop keeps draining what it wrote until its
        // pipes end.
        if (ready == 0) {
            kill(pid, SIGKILL);
            killed = true;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // revents also reports POLLHUP, so an ended stream is drained one last time and closed
            // once drain returns false.
            if (fds[i]->valid() && waitFor[i].revents != 0 && !drain(fds[i]->get(), *texts[i])) {
                fds[i]->reset();
            }
        }
    }
    for (UniqueFd* fd : fds) fd->reset();
    // Returns 127, the status a shell gives for a command it cannot run, with the reason in err.
    if (pid < 0) {
        result.exitStatus = 127;
        result.err = "testsupport: cannot start " + path;
        return result;
    }
    // Reaps the child; this wait has no timeout of its own.
    result.exitStatus = reap(pid);
    return result;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& path,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env) {
    // Only stdout is piped; passing -1 for stderr leaves the child writing to the test's stderr.
    Pipe out = openPipe();
    if (!out.readEnd.valid()) return nullptr;
    const pid_t pid = spawnChild(path, argvOf(path, args), env, out.writeEnd.get(), -1);
    if (pid < 0) return nullptr;
    // out.writeEnd closes when start returns, leaving the child as the only writer, so end of
    // output can be seen.
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(out.readEnd)));
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd out) : pid_(pid), out_(std::move(out)) {}

// A child never seen to exit is killed and reaped, so destroying a ChildProcess leaves no zombie.
ChildProcess::~ChildProcess() {
    if (!exited_) {
        kill(pid_, SIGKILL);
        reap(pid_);
    }
}

bool ChildProcess::readAvailable(int timeoutMs) {
    if (!out_.valid()) return false;
    pollfd waitFor{out_.get(), POLLIN, 0};
    // Returns true on timeout or a poll failure: no bytes have come yet, but the output has not
    // ended.
    if (poll(&waitFor, 1, timeoutMs) <= 0) return true;
    const bool open = drain(out_.get(), partial_);
    size_t newline;
    // Splits on each newline: partial_ "a\nre" plus a read of "ady\nb" yields the lines a and
    // ready and keeps "b" until its newline arrives. Text after the last newline at end of output
    // never becomes a line.
    while ((newline = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, newline));
        partial_.erase(0, newline + 1);
    }
    // Once out_ is closed, later calls return false at once, which waitForLine takes as end of
    // output.
    if (!open) out_.reset();
    return open;
}

bool ChildProcess::waitForLine(const std::string& line, int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    // searched persists across reads, so each line is compared only once; only the matching line
    // is erased, which leaves the earlier ones for takeLines.
    for (size_t searched = 0;;) {
        for (; searched < lines_.size(); ++searched) {
            if (lines_[searched] == line) {
                lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(searched));
                return true;
            }
        }
        const int left = remainingMs(deadline);
        // left is what remains of the whole timeout, so the reads in one call never exceed it in
        // total.
        if (left == 0 || !readAvailable(left)) {
            // Lines that arrived with the end of output are searched once more.
            if (searched < lines_.size()) continue;
            return false;
        }
    }
}

std::vector<std::string> ChildProcess::takeLines() {
    // A zero timeout polls without waiting and collects the lines already in the pipe.
    readAvailable(0);
    std::vector<std::string> taken;
    taken.swap(lines_);
    return taken;
}

void ChildProcess::signal(int sig) {
    // Once the child is reaped, its pid may belong to another process, so no signal is sent.
    if (!exited_) kill(pid_, sig);
}

int ChildProcess::waitExit(int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    while (!exited_) {
        int waitStatus = 0;
        // WNOHANG lets the loop alternate between checking for the exit and reading output until
        // the deadline.
        const pid_t done = waitpid(pid_, &waitStatus, WNOHANG);
        if (done == pid_) {
            // The status is kept, so later calls return it at once and the destructor no longer
            // kills.
            exited_ = true;
            exitStatus_ = statusFromWait(waitStatus);
            break;
        }
        // Returning -1 leaves exited_ false: the child keeps running, and the destructor will kill
        // it.
        if (remainingMs(deadline) == 0) return -1;
        // Keeps reading, so that a child writing to a full pipe can finish.
        readAvailable(std::min(10, remainingMs(deadline)));
    }
    return exitStatus_;
}

PrivatePlatform::PrivatePlatform(const std::vector<std::string>& managerOptions) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    // The pid separates test processes, the counter separates platforms within one process, and
    // the random number separates runs that reuse a pid.
    address_ = "@parcall-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
               std::to_string(random());
    managerArgs_ = {"--address", address_};
    managerArgs_.insert(managerArgs_.end(), managerOptions.begin(), managerOptions.end());
    // A failed start is only recorded; tests check ok().
    ok_ = startManager();
}

int PrivatePlatform::stopManager(int signal) {
    // Expects a manager to exist: manager_ is dereferenced without a check.
    manager_->signal(signal);
    const int status = manager_->waitExit(kStopTimeoutMs);
    // If the manager did not exit in time, the reset kills and reaps it, and the status returned
    // is -1.
    manager_.reset();
    return status;
}

bool PrivatePlatform::startManager() {
    // Replaces any previous manager_, whose destructor kills it if it is still running;
    // managerArgs_ gives the same address and options.
    manager_ = ChildProcess::start(managerPath(), managerArgs_);
    return manager_ != nullptr && manager_->waitForLine("ready");
}

PrivatePlatform::~PrivatePlatform() {
    // Every demo gets SIGTERM before any wait, so they stop together and while the manager is
    // still up.
    for (auto& demo : demos_) demo->signal(SIGTERM);
    for (auto& demo : demos_) demo->waitExit(kStopTimeoutMs);  // else its destructor kills it
    demos_.clear();
    // If this wait times out, manager_'s destructor, which runs after this body, kills the
    // manager.
    if (manager_ != nullptr) {
        manager_->signal(SIGTERM);
        manager_->waitExit(kStopTimeoutMs);
    }
}

ChildProcess* PrivatePlatform::startDemo(const std::vector<std::string>& args) {
    // A demo whose manager restarts finds the new one within milliseconds.
    std::unique_ptr<ChildProcess> demo =
        ChildProcess::start(demoPath(), args, {environmentEntry(), "PARCALL_REJOIN_MS=5"});
    // A demo that fails to start or to say ready is destroyed here, killed and reaped, and null is
    // returned.
    if (demo == nullptr || !demo->waitForLine("ready")) return nullptr;
    demos_.push_back(std::move(demo));
    // demos_ owns the process, so the pointer stays valid until the platform is destroyed.
    return demos_.back().get();
}

ProgramResult PrivatePlatform::runTool(const std::vector<std::string>& args) {
    // Only the manager's address entry is added to the environment.
    return runProgram(toolPath(), args, {environmentEntry()});
}

bool runUnderEmulator() {
    return std::strlen(PARCALL_TEST_EMULATOR) != 0;
}

const char* toolPath() {
    return PARCALL_TOOL_PATH;
}
const char* managerPath() {
    return PARCALL_SVCMGRD_PATH;
}
const char* demoPath() {
    return PARCALL_SVCDEMO_PATH;
}

}  // namespace testsupport
