// svcdemo: a process hosting demonstration services, for trying the platform
// by hand and for black-box tests.
//
//   --echo NAME=DESCRIPTOR   replies to every transaction with the request's
//                            own bytes; DESCRIPTOR may be empty
//   --broken NAME            fails every transaction, the descriptor query too
//
// Every transaction received is logged on standard output as one line,
// written before the reply is sent, so a caller that has its reply can rely
// on the line being there.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/LocalObject.h"
#include "platform/ServiceManager.h"
#include "platform/StopSignals.h"
#include "platform/TextOutput.h"

using namespace parcall;

namespace {

const char kUsage[] =
    "Usage: svcdemo (--echo NAME=DESCRIPTOR | --broken NAME)...\n"
    "Registers demonstration services and serves them until SIGTERM or SIGINT.\n"
    "  --echo NAME=DESCRIPTOR   reply to every transaction with the request's bytes\n"
    "  --broken NAME            fail every transaction, the descriptor query included\n";

constexpr Status kBrokenStatus = STATUS_IO_ERROR;

void logTransaction(const std::string& name, uint32_t code, uint32_t flags, const Parcel& data) {
    static const char kHexDigits[] = "0123456789abcdef";
    std::string line =
        name + " code=" + std::to_string(code) + " flags=" + std::to_string(flags) + " data=";
    line.reserve(line.size() + 2 * data.dataSize() + 1);
    for (size_t i = 0; i < data.dataSize(); ++i) {
        line.push_back(kHexDigits[data.data()[i] >> 4]);
        line.push_back(kHexDigits[data.data()[i] & 0xF]);
    }
    line.push_back('\n');
    aout.print(line.data(), line.size());
    aout.flush();
}

// Logs every transaction, then lets the object answer it.
class LoggedObject : public LocalObject {
  public:
    LoggedObject(std::string name, const String16& descriptor)
        : LocalObject(descriptor), name_(std::move(name)) {}

    Status sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags) override {
        logTransaction(name_, code, flags, data);
        return LocalObject::sendTransaction(code, data, reply, flags);
    }

  private:
    const std::string name_;
};

class EchoService final : public LoggedObject {
  public:
    using LoggedObject::LoggedObject;

  protected:
    Status handleTransaction(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
        reply->setData(data.data(), data.dataSize());
        return STATUS_OK;
    }
};

class BrokenService final : public LoggedObject {
  public:
    using LoggedObject::LoggedObject;

  protected:
    Status handleTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        return kBrokenStatus;
    }
    Status answerDescriptorQuery(Parcel*) override { return kBrokenStatus; }
};

struct Registration {
    std::string name;
    sp<LocalObject> object;
};

bool parseOptions(int argc, char** argv, std::vector<Registration>* services) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-h" || word == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if ((word != "--echo" && word != "--broken") || i + 1 >= argc) {
            std::fprintf(stderr, "svcdemo: %s %s\n%s", word.c_str(),
                         i + 1 >= argc ? "needs a value" : "is not an option", kUsage);
            return false;
        }
        const std::string value = argv[++i];
        if (word == "--broken") {
            services->push_back({value, new BrokenService(value, String16("broken"))});
            continue;
        }
        const size_t equals = value.find('=');
        if (equals == std::string::npos) {
            std::fprintf(stderr, "svcdemo: --echo wants NAME=DESCRIPTOR, not %s\n", value.c_str());
            return false;
        }
        const std::string name = value.substr(0, equals);
        services->push_back({name, new EchoService(name, String16(value.c_str() + equals + 1))});
    }
    if (services->empty()) {
        std::fputs(kUsage, stderr);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Registration> services;
    if (!parseOptions(argc, argv, &services)) return 2;

    UniqueFd stop = openStopSignalDescriptor();
    sp<ServiceManager> manager = defaultServiceManager();
    if (manager == nullptr) {
        std::fputs("svcdemo: no service manager is listening\n", stderr);
        return 1;
    }
    for (const Registration& service : services) {
        const Status status =
            manager->registerService(String16(service.name.c_str()), service.object);
        if (status != STATUS_OK) {
            std::fprintf(stderr, "svcdemo: cannot register %s: %s\n", service.name.c_str(),
                         statusName(status));
            return 1;
        }
    }
    aout.print("ready\n", 6);
    aout.flush();
    const Status served = manager->serveTransactions(stop.get());
    if (served != STATUS_OK) {
        std::fprintf(stderr, "svcdemo: stopped serving: %s\n", statusName(served));
        return 1;
    }
    return 0;
}
