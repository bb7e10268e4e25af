// SPDX-License-Identifier: Apache-2.0
// bench_services COUNT: registers COUNT names, service00000 and on, for one
// echo object (descriptor bench.IEcho) with the manager at
// PARCALL_SERVICE_MANAGER, prints "ready" and serves, silently, until
// SIGTERM or SIGINT. One process holds every name, so the manager must
// allow it (svcmgrd --max-names-per-peer).
#include <cstdio>
#include <cstdlib>

#include "platform/ServiceManager.h"
#include "platform/process/StopSignals.h"
#include "svcdemo/TestDoubles.h"

using namespace parcall;

int main(int argc, char** argv) {
    const long count = argc == 2 ? std::strtol(argv[1], nullptr, 10) : -1;
    if (count < 1 || count > 99999) {
        std::fputs("usage: bench_services COUNT (1 to 99999)\n", stderr);
        return 2;
    }
    UniqueFd stop = openStopSignalDescriptor();
    sp<ServiceManager> manager = defaultServiceManager();
    if (manager == nullptr) {
        std::fputs("bench_services: no service manager is listening\n", stderr);
        return 1;
    }
    const sp<LocalObject> echo = new demo::RawEchoService(String16("bench.IEcho"));
    for (long i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "service%05ld", i);
        const Status status = manager->registerService(String16(name), echo);
        if (status != STATUS_OK) {
            std::fprintf(stderr, "bench_services: cannot register %s: %s\n", name,
                         statusName(status));
            return 1;
        }
    }
    std::puts("ready");
    std::fflush(stdout);
    return manager->serveTransactions(stop.get()) == STATUS_OK ? 0 : 1;
}
