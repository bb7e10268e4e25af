// SPDX-License-Identifier: Apache-2.0
// The demonstration services that svcdemo hosts.
//
// The default set looks like a small device: an echo, an in-memory settings
// store, a launcher that reads intent records and a calculator, between them
// giving every argument word of parcall something visible to do. Each checks
// the interface token of its request, and answers:
//   an unknown code                              STATUS_UNKNOWN_CODE
//   a wrong token or values it cannot read       STATUS_BAD_VALUE
// The codes and reply layouts are listed in svcdemo's usage text and man page.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/LocalObject.h"
#include "platform/StrongPointer.h"

namespace parcall::demo {

// What every demo does before it looks at the values: a code outside 1 to
// `lastCode` is unknown, and a request that does not start with the demo's
// descriptor is a bad value. `answer` reads the values after the token.
class DemoService : public LocalObject {
  protected:
    DemoService(const char* descriptor, uint32_t lastCode)
        : LocalObject(String16(descriptor)), lastCode_(lastCode) {}

    virtual Status answer(uint32_t code, const Parcel& data, Parcel* reply) = 0;

  private:
    Status handleTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags) final;

    const uint32_t lastCode_;
};

// Code 1 echoes: the reply is the request's own bytes, token included.
class EchoService final : public DemoService {
  public:
    enum : uint32_t { ECHO = 1 };
    EchoService() : DemoService("demo.IEcho", ECHO) {}

  private:
    Status answer(uint32_t code, const Parcel& data, Parcel* reply) override;
};

// String values by string key, kept in memory for the life of the process.
//   PUT key value   replies with the value it replaced (absent if none)
//   GET key         replies with the value (absent if none)
//   REMOVE key      replies with the value it removed (absent if none)
//   LIST            replies with the count, then each key and value in key order
// A key or value given as absent is a BAD_VALUE; past kMaxEntries entries or
// kMaxUnits units in one text, STATUS_LIMIT_REACHED. The bounds keep the
// whole listing inside one reply.
class SettingsService final : public DemoService {
  public:
    enum : uint32_t { PUT = 1, GET = 2, REMOVE = 3, LIST = 4 };
    static constexpr size_t kMaxEntries = 256;
    static constexpr size_t kMaxUnits = 512;
    SettingsService() : DemoService("demo.ISettings", LIST) {}

  private:
    Status answer(uint32_t code, const Parcel& data, Parcel* reply) override;

    std::map<std::u16string, std::u16string> values_;
};

// START reads an intent record (action, data, type, launch flags, component,
// then the two closing words 0 and -1) and replies with one UTF-16 line that
// names the five fields, "(none)" standing for an absent text.
class LauncherService final : public DemoService {
  public:
    enum : uint32_t { START = 1 };
    LauncherService() : DemoService("demo.ILauncher", START) {}

  private:
    Status answer(uint32_t code, const Parcel& data, Parcel* reply) override;
};

// Two i32 in, i32 out: ADD, SUBTRACT and MULTIPLY reply with one value,
// DIVIDE with the quotient and the remainder. A result outside the int32
// range, or a division by zero, is a BAD_VALUE rather than a wrapped number.
class CalculatorService final : public DemoService {
  public:
    enum : uint32_t { ADD = 1, SUBTRACT = 2, MULTIPLY = 3, DIVIDE = 4 };
    CalculatorService() : DemoService("demo.ICalculator", DIVIDE) {}

  private:
    Status answer(uint32_t code, const Parcel& data, Parcel* reply) override;
};

struct NamedService {
    std::string name;
    sp<LocalObject> object;
};

// echo, settings, launcher and calculator, in that order.
std::vector<NamedService> defaultServices();

}  // namespace parcall::demo
