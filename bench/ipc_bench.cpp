// SPDX-License-Identifier: Apache-2.0
// What a user waits on: a lookup, a listing, one transaction round trip,
// and building a request. Runs a private manager and a forked service. The
// raw socket round trip beside them is the floor a transaction stands on.
//
//   build/bench/ipc_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MoveAll.h"
#include "platform/LocalObject.h"
#include "platform/client/ManagerAddress.h"
#include "platform/client/ManagerClient.h"
#include "platform/process/StopSignals.h"
#include "svcdemo/TestDoubles.h"

using namespace parcall;

namespace {

// svcmgrd and one service process with `services` names, for the whole run.
struct Platform {
    // Starts svcmgrd at an abstract address, waits until a client connects, then forks a service
    // process that registers `services` echo names and reports through a pipe. Any early return
    // leaves ok false, so each benchmark skips instead of timing a broken setup.
    Platform(const std::string& managerPath, int services) {
        // The pid in the name keeps two runs at once from meeting at the same manager.
        address = "@parcall-bench-" + std::to_string(::getpid());
        std::string why;
        if (!parseManagerAddress(address, &managerAddress, &why)) return;
        manager = ::fork();
        if (manager == 0) {
            // Its "ready" line is not needed: the client retries until it connects.
            if (::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(127);
            ::execl(managerPath.c_str(), "svcmgrd", "--address", address.c_str(), nullptr);
            ::_exit(127);
        }
        // Up to 500 tries 10 ms apart: about five seconds for svcmgrd to start listening before
        // setup gives up with a null client.
        for (int attempt = 0; attempt < 500 && client == nullptr; ++attempt) {
            ::usleep(10000);
            client = connectServiceManager(managerAddress, &why);
        }
        int ready[2];
        // The pipe exists only once the manager answers; the service child writes one byte after
        // its registration calls, and the parent blocks on it so no benchmark starts before that.
        if (client == nullptr || ::pipe(ready) != 0) return;
        service = ::fork();
        if (service == 0) {
            // The child opens its own manager connection, the one it later serves transactions on,
            // instead of sharing the parent's `client`.
            sp<ServiceManager> own = connectServiceManager(managerAddress, &why);
            for (int i = 0; i < services; ++i) {
                // Names run service0, service1, and so on; LookUp and TransactionRoundTrip depend
                // on service0. Each name gets a fresh echo object.
                own->registerService(String16(("service" + std::to_string(i)).c_str()),
                                     new demo::RawEchoService(String16("bench.IEcho")));
            }
            if (::write(ready[1], "r", 1) != 1) ::_exit(1);
            // -1: no stop descriptor of its own; the destructor's SIGTERM ends serving.
            own->serveTransactions(-1);
            ::_exit(0);
        }
        char byte;
        // ok becomes true only when the child's byte arrives.
        ok = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // The client is dropped first, then the service is stopped before the manager it registered
    // with; each kill is reaped so no child outlives the benchmark.
    ~Platform() {
        client.clear();
        for (pid_t pid : {service, manager}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    std::string address;
    ManagerAddress managerAddress;
    pid_t manager = -1;
    pid_t service = -1;
    sp<ServiceManager> client;
    bool ok = false;
};

// Filled in by main before any benchmark runs; every Platform execs it.
std::string managerPath;

// Each benchmark builds its own Platform outside the timed loop, so process start-up is never part
// of the measurement.
void LookUp(benchmark::State& state) {
    Platform platform(managerPath, 1);
    if (!platform.ok) return state.SkipWithError("no platform");
    const String16 name("service0");
    for (auto _ : state) benchmark::DoNotOptimize(platform.client->lookUpService(name));
}
BENCHMARK(LookUp);

void EnumerateServices(benchmark::State& state) {
    // range(0) names registered, 1 or 64, to show how a listing's cost grows with the count.
    Platform platform(managerPath, static_cast<int>(state.range(0)));
    if (!platform.ok) return state.SkipWithError("no platform");
    for (auto _ : state) benchmark::DoNotOptimize(platform.client->enumerateServices());
}
BENCHMARK(EnumerateServices)->Arg(1)->Arg(64);

void TransactionRoundTrip(benchmark::State& state) {
    Platform platform(managerPath, 1);
    if (!platform.ok) return state.SkipWithError("no platform");
    sp<IBinder> object = platform.client->lookUpService(String16("service0"));
    Parcel request, reply;
    // range(0) bytes of 0x5a become the whole request, with no interface token, sent as code 7.
    std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0x5a);
    request.setData(bytes.data(), bytes.size());
    for (auto _ : state) {
        if (object->sendTransaction(7, request, &reply, 0) != STATUS_OK) {
            return state.SkipWithError("transaction failed");
        }
    }
    // Both directions count: 4096 bytes over 1000 iterations report 8,192,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(TransactionRoundTrip)->Arg(16)->Arg(4096)->Arg(1 << 19);

// The same bytes there and back over a bare socket pair with a forked
// echo: no framing, no parcel, no poll.
void RawSocketRoundTrip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return state.SkipWithError("no socket pair");
    }
    std::vector<char> bytes(size, 0x5a);
    const pid_t echo = ::fork();
    // The child echoes until a read or write fails; closing ends[0] after the loop ends it, which
    // is what lets waitpid return.
    if (echo == 0) {
        ::close(ends[0]);
        while (moveAll(ends[1], bytes.data(), size, false) &&
               moveAll(ends[1], bytes.data(), size, true)) {
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    for (auto _ : state) {
        if (!moveAll(ends[0], bytes.data(), size, true) ||
            !moveAll(ends[0], bytes.data(), size, false)) {
            state.SkipWithError("echo gone");
            break;
        }
    }
    ::close(ends[0]);
    ::waitpid(echo, nullptr, 0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(RawSocketRoundTrip)->Arg(16)->Arg(4096);

// Only parcel encoding is timed: a new Parcel each iteration, no socket involved.
void BuildTypicalRequest(benchmark::State& state) {
    const String16 descriptor("example.IDemo");
    const String16 text("hello");
    for (auto _ : state) {
        Parcel request;
        request.writeInterfaceToken(descriptor);
        request.writeInt32(42);
        request.writeString16(text);
        request.writeStrongBinder(nullptr);
        benchmark::DoNotOptimize(request.data());
    }
}
BENCHMARK(BuildTypicalRequest);

}  // namespace

int main(int argc, char** argv) {
    // Set before Initialize, so every benchmark registered above sees the path.
    managerPath = PARCALL_SVCMGRD_PATH;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
