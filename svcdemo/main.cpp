// SPDX-License-Identifier: Apache-2.0
// svcdemo: a process hosting demonstration services, for trying the platform
// by hand and for black-box tests. With no options it registers the default
// set (DemoServices.h); with options, only the services they name.
//
// Every transaction received is logged on standard output as one line,
// written before the reply is sent, so a caller that has its reply can rely
// on the line being there.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"
#include "platform/TextOutput.h"
#include "platform/process/StandardDescriptors.h"
#include "platform/process/StopSignals.h"
#include "svcdemo/DemoServices.h"
#include "svcdemo/TestDoubles.h"
#include "svcdemo/TransactionLogger.h"

using namespace parcall;
using namespace parcall::demo;

namespace {

// Printed by --help; the settings limits it names match SettingsService::kMaxEntries and
// kMaxUnits.
const char kUsage[] =
    "Usage: svcdemo [--echo NAME=DESCRIPTOR | --broken NAME]...\n"
    "       svcdemo -h|--help|--version\n"
    "Registers demonstration services and serves them until SIGTERM or SIGINT,\n"
    "logging each transaction as \"NAME code=CODE flags=FLAGS data=HEX\".\n"
    "\n"
    "With no options, the default set (every request starts with the service's\n"
    "descriptor; S is an s16, I an i32, - an absent s16):\n"
    "  echo        demo.IEcho        1 ECHO ...           the request's own bytes\n"
    "  settings    demo.ISettings    1 PUT S:key S:value  S|-: the value replaced\n"
    "                                2 GET S:key          S|-: the value\n"
    "                                3 REMOVE S:key       S|-: the value removed\n"
    "                                4 LIST               I:count, then S:key S:value each\n"
    "  launcher    demo.ILauncher    1 START intent...    S: the intent's five fields\n"
    "  calculator  demo.ICalculator  1 ADD I I            I: the sum\n"
    "                                2 SUBTRACT I I       I: the difference\n"
    "                                3 MULTIPLY I I       I: the product\n"
    "                                4 DIVIDE I I         I: the quotient, I: the remainder\n"
    "An unknown code gets STATUS_UNKNOWN_CODE; a wrong interface token, values\n"
    "that cannot be read, a division by zero or a result outside 32 bits get\n"
    "STATUS_BAD_VALUE; settings past 256 keys or 512 units a text, STATUS_LIMIT_REACHED.\n"
    "\n"
    "Options (repeatable; they replace the default set):\n"
    "  --echo NAME=DESCRIPTOR   reply to every transaction with the request's bytes\n"
    "  --broken NAME            fail every transaction, the descriptor query included\n"
    "  -h, --help               print this text and exit\n"
    "  --version                print the version and exit\n";

// Help and version exit at once, wherever they stand among the arguments; the first bad word
// prints a message and returns false, which main turns into exit status 2. An option always takes
// the next argument as its value, so in "--echo --broken" the value is "--broken".
bool parseOptions(int argc, char** argv, std::vector<NamedService>* services) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-h" || word == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (word == "--version") {
            std::puts("svcdemo " PARCALL_VERSION);
            std::exit(0);
        }
        if (word != "--echo" && word != "--broken") {
            std::fprintf(stderr, "svcdemo: unknown option '%s'\nTry 'svcdemo --help'.\n",
                         word.c_str());
            return false;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "svcdemo: %s needs a value\n", word.c_str());
            return false;
        }
        const std::string value = argv[++i];
        if (word == "--broken") {
            services->push_back({value, new BrokenService()});
            continue;
        }
        // Splits at the first '=', so "a=b=c" names "a" with descriptor "b=c"; "=x" gives an empty
        // name, which is passed on as it is.
        const size_t equals = value.find('=');
        if (equals == std::string::npos) {
            std::fprintf(stderr, "svcdemo: not NAME=DESCRIPTOR: %s\n", value.c_str());
            return false;
        }
        services->push_back(
            {value.substr(0, equals), new RawEchoService(String16(value.c_str() + equals + 1))});
    }
    // The default set is used only when no option added a service.
    if (services->empty()) *services = defaultServices();
    return true;
}

}  // namespace

// Exits 2 on a bad command line, 1 when setup, registration or serving fails, and 0 when serving
// ends with STATUS_OK.
int main(int argc, char** argv) {
    // Before anything is opened: a socket given descriptor 1 would carry
    // what is printed.
    if (!ensureStandardDescriptors()) return 1;
    // Every transaction is logged to standard output; a reader gone costs
    // the lines, not the services.
    ignoreBrokenPipes();
    // Options are parsed after the standard descriptors are ensured, since help, version and
    // errors are printed.
    std::vector<NamedService> services;
    if (!parseOptions(argc, argv, &services)) return 2;

    // Its descriptor is handed to serveTransactions below, which returns on SIGTERM or SIGINT.
    UniqueFd stop = openStopSignalDescriptor();
    std::string why;
    sp<ServiceManager> manager = defaultServiceManager(&why);
    if (manager == nullptr) {
        std::fprintf(stderr, "svcdemo: not registering: %s\n", why.c_str());
        return 1;
    }
    // Each service is registered wrapped in a logger under its own name, so every log line names
    // what was registered; the first refusal exits with 1 without trying the rest.
    for (const NamedService& service : services) {
        const Status status = manager->registerService(
            String16(service.name.c_str()), new TransactionLogger(service.name, service.object));
        if (status != STATUS_OK) {
            std::fprintf(stderr, "svcdemo: cannot register %s: %s\n", service.name.c_str(),
                         statusName(status));
            return 1;
        }
    }
    // Written only after every registration succeeded and flushed at once, so a test can wait for
    // this line before looking services up.
    aout << "ready\n";
    aout.flush();
    const Status served = manager->serveTransactions(stop.get());
    if (served != STATUS_OK) {
        std::fprintf(stderr, "svcdemo: stopped serving: %s\n", statusName(served));
        return 1;
    }
    return 0;
}
