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

// Code 1 echoes: the reply is the request's own bytes, token included.
class EchoService final : public LocalObject {
  public:
    enum : uint32_t { ECHO = 1 };
    EchoService() : LocalObject(String16("demo.IEcho")) {}

  protected:
    Status handleTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags) override;
};

// String values by string key, kept in memory for the life of the process.
//   PUT key value   replies with the value it replaced (absent if none)
//   GET key         replies with the value (absent if none)
//   REMOVE key      replies with the value it removed (absent if none)
//   LIST            replies with the count, then each key and value in key order
// A key or value given as absent is a BAD_VALUE; past kMaxEntries entries or
// kMaxUnits units in one text, STATUS_LIMIT_REACHED. The bounds keep the
// whole listing inside one reply.
class SettingsService final : public LocalObject {
  public:
    enum : uint32_t { PUT = 1, GET = 2, REMOVE = 3, LIST = 4 };
    static constexpr size_t kMaxEntries = 256;
    static constexpr size_t kMaxUnits = 512;
    SettingsService() : LocalObject(String16("demo.ISettings")) {}

  protected:
    Status handleTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags) override;

  private:
    std::map<std::u16string, std::u16string> values_;
};

// START reads an intent record (action, data, type, launch flags, component,
// then the two closing words 0 and -1) and replies with one UTF-16 line that
// names the five fields, "(none)" standing for an absent text.
class LauncherService final : public LocalObject {
  public:
    enum : uint32_t { START = 1 };
    LauncherService() : LocalObject(String16("demo.ILauncher")) {}

  protected:
    Status handleTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags) override;
};

// Two i32 in, i32 out: ADD, SUBTRACT and MULTIPLY reply with one value,
// DIVIDE with the quotient and the remainder. A result outside the int32
// range, or a division by zero, is a BAD_VALUE rather than a wrapped number.
class CalculatorService final : public LocalObject {
  public:
    enum : uint32_t { ADD = 1, SUBTRACT = 2, MULTIPLY = 3, DIVIDE = 4 };
    CalculatorService() : LocalObject(String16("demo.ICalculator")) {}

  protected:
    Status handleTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags) override;
};

// Any request: the reply is the request's own bytes, whatever the code and
// without looking at a token. For black-box tests of the tool.
class RawEchoService final : public LocalObject {
  public:
    explicit RawEchoService(String16 descriptor) : LocalObject(std::move(descriptor)) {}

  protected:
    Status handleTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags) override;
};

// Fails every transaction, the descriptor query included, with kStatus.
class BrokenService final : public LocalObject {
  public:
    static constexpr Status kStatus = STATUS_IO_ERROR;
    BrokenService() : LocalObject(String16("broken")) {}

  protected:
    Status handleTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags) override;
    Status answerDescriptorQuery(Parcel* reply) override;
};

// Writes one line per transaction on standard output, flushed before the
// wrapped object answers, so a caller holding its reply can rely on the
// line being there: NAME code=CODE flags=FLAGS data=HEX.
class TransactionLogger final : public LocalObject {
  public:
    TransactionLogger(std::string name, sp<LocalObject> inner)
        : LocalObject(inner->descriptor()), name_(std::move(name)), inner_(std::move(inner)) {}

    Status sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags) override;

  private:
    const std::string name_;
    const sp<LocalObject> inner_;
};

struct NamedService {
    std::string name;
    sp<LocalObject> object;
};

// echo, settings, launcher and calculator, in that order.
std::vector<NamedService> defaultServices();

}  // namespace parcall::demo
