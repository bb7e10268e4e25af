// SPDX-License-Identifier: Apache-2.0
#include "platform/process/StopSignals.h"

#include <pthread.h>
#include <sys/signalfd.h>

namespace parcall {

UniqueFd openStopSignalDescriptor() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // They are blocked first, so that a signal arriving from now on waits for the descriptor
    // instead of taking its default action.
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return UniqueFd();
    return UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
}

DefaultStopSignals::DefaultStopSignals() {
    sigemptyset(&taken_);
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return;
    for (const int signal : {SIGTERM, SIGINT}) {
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) != 0) continue;
        // A signal is taken only when its default action would kill the process and this thread
        // does not block it; a handler, SIG_IGN or an existing block leaves the signal to the
        // process.
        if (action.sa_handler == SIG_DFL && !sigismember(&blocked, signal)) {
            sigaddset(&taken_, signal);
        }
    }
    if (sigisemptyset(&taken_)) return;
    if (pthread_sigmask(SIG_BLOCK, &taken_, nullptr) != 0) {
        sigemptyset(&taken_);
        return;
    }
    fd_.reset(::signalfd(-1, &taken_, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_.valid()) {
        // This is undone when no descriptor can be had, so the signals kill the process as before.
        pthread_sigmask(SIG_UNBLOCK, &taken_, nullptr);
        sigemptyset(&taken_);
    }
}

DefaultStopSignals::~DefaultStopSignals() {
    if (!fd_.valid()) return;
    // Read out, so that unblocking does not deliver a stop that was served.
    signalfd_siginfo info;
    // The descriptor is non-blocking, so the loop ends once the queue is empty.
    while (::read(fd_.get(), &info, sizeof info) == sizeof info) {
    }
    pthread_sigmask(SIG_UNBLOCK, &taken_, nullptr);
}

}  // namespace parcall
