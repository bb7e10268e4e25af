// SPDX-License-Identifier: Apache-2.0
// parcall: list the platform's services, check for one, or call one.
//
// main is the whole life of the process: acquire the service manager, scan
// the options, run one command from the table, write the usage text when it
// was asked for, and turn the RunState into the exit status.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "payload/ArgumentCursor.h"
#include "platform/ServiceManager.h"
#include "platform/TextOutput.h"
#include "tool/Commands.h"
#include "tool/ErrorReport.h"
#include "tool/RunState.h"

using namespace parcall;

namespace {

struct Command {
    const char* word;
    CommandRoutine run;
};

constexpr Command kCommands[] = {
    {"check", runCheck},
    {"list", runList},
    {"call", runCall},
};

// Every option asks for the usage text: -h, -? and any letter getopt does
// not know (it complains on stderr itself, opterr left on). The "+" stops
// glibc from reordering, so nothing from the command word on is an option.
void scanOptions(int argc, char* argv[], RunState& state) {
    while (getopt(argc, argv, "+h?") != -1) state.usageRequested = true;
}

// The end of every run: a manager lost on the way is a failure whatever
// the command printed, and so is output that standard output did not take
// (unless something else already failed).
int32_t finishRun(const sp<ServiceManager>& serviceManager, RunState& state) {
    if (serviceManager != nullptr) {
        const std::string lost = serviceManager->lostReason();
        if (!lost.empty()) {
            reportError(state, EXIT_STATUS_NO_MANAGER,
                        {"Lost the service manager: ", lost.c_str()});
        }
    }
    aout.flush();
    if (const int error = aout.writeError()) {
        const int32_t status = state.exitStatus != 0 ? state.exitStatus : EXIT_STATUS_WRITE_ERROR;
        reportError(state, status, {"write error: ", std::strerror(error)});
    }
    return state.exitStatus;
}

void runCommand(const sp<ServiceManager>& serviceManager, ArgumentCursor& words, RunState& state) {
    const char* word = words.word();
    for (const Command& command : kCommands) {
        if (std::strcmp(word, command.word) == 0) {
            return command.run(serviceManager, words, state);
        }
    }
    reportUsageError(state, {"Unknown command ", word});
}

}  // namespace

int main(int argc, char* argv[]) {
    // The platform's diagnostics begin "parcall: " like the tool's own,
    // whatever this file is called.
    setProgramName("parcall");
    const sp<ServiceManager> serviceManager = defaultServiceManager();
    std::fflush(stdout);
    RunState state;
    if (serviceManager == nullptr) {
        reportError(state, EXIT_STATUS_NO_MANAGER, {"Unable to get default service manager!"});
        return finishRun(serviceManager, state);
    }
    // A run spans one manager: one lost on the way fails it.
    serviceManager->onManagerLoss(ManagerLoss::Stop);

    scanOptions(argc, argv, state);
    // The commands read on from where the option scan stopped; with argc 0
    // that is past the end.
    ArgumentCursor words(argc, argv, optind);
    if (words.atEnd() || state.usageRequested) {
        printUsage();
        return finishRun(serviceManager, state);
    }
    runCommand(serviceManager, words, state);
    if (state.usageRequested) printUsage();
    return finishRun(serviceManager, state);
}
