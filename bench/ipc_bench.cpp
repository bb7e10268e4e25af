// What a user waits on: a lookup, a listing, one transaction round trip,
// and building a request. Runs a private manager and a forked service.
//
//   build/bench/ipc_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/LocalObject.h"
#include "platform/ManagerAddress.h"
#include "platform/ManagerClient.h"
#include "platform/StopSignals.h"

using namespace parcall;

namespace {

class Mirror : public LocalObject {
public:
    Mirror() : LocalObject(String16("bench.IMirror")) {}

protected:
    Status handleTransaction(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
        reply->setData(data.data(), data.dataSize());
        return STATUS_OK;
    }
};

sp<ServiceManager> connectTo(const std::string& address) {
    ManagerAddress parsed;
    std::string why;
    if (!parseManagerAddress(address, &parsed, &why)) return nullptr;
    UniqueFd socket = connectToManager(parsed);
    return socket.valid() ? sp<ServiceManager>(new ManagerClient(std::move(socket))) : nullptr;
}

// svcmgrd and one service process with `services` names, for the whole run.
struct Platform {
    Platform(const std::string& managerPath, int services) {
        address = "@parcall-bench-" + std::to_string(::getpid());
        manager = ::fork();
        if (manager == 0) {
            // Its "ready" line is not needed: the client retries until it connects.
            if (::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(127);
            ::execl(managerPath.c_str(), "svcmgrd", "--address", address.c_str(), nullptr);
            ::_exit(127);
        }
        for (int attempt = 0; attempt < 500 && client == nullptr; ++attempt) {
            ::usleep(10000);
            client = connectTo(address);
        }
        int ready[2];
        if (client == nullptr || ::pipe(ready) != 0) return;
        service = ::fork();
        if (service == 0) {
            sp<ServiceManager> own = connectTo(address);
            for (int i = 0; i < services; ++i) {
                own->registerService(String16(("service" + std::to_string(i)).c_str()),
                                     new Mirror());
            }
            if (::write(ready[1], "r", 1) != 1) ::_exit(1);
            own->serveTransactions(-1);
            ::_exit(0);
        }
        char byte;
        ok = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ::close(ready[1]);
    }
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
    pid_t manager = -1;
    pid_t service = -1;
    sp<ServiceManager> client;
    bool ok = false;
};

std::string managerPath;

void LookUp(benchmark::State& state) {
    Platform platform(managerPath, 1);
    if (!platform.ok) return state.SkipWithError("no platform");
    const String16 name("service0");
    for (auto _ : state) benchmark::DoNotOptimize(platform.client->lookUpService(name));
}
BENCHMARK(LookUp);

void EnumerateServices(benchmark::State& state) {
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
    std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0x5a);
    request.setData(bytes.data(), bytes.size());
    for (auto _ : state) {
        if (object->sendTransaction(7, request, &reply, 0) != STATUS_OK) {
            return state.SkipWithError("transaction failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(TransactionRoundTrip)->Arg(16)->Arg(4096)->Arg(1 << 19);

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
    managerPath = PARCALL_SVCMGRD_PATH;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
