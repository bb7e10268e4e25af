// SPDX-License-Identifier: Apache-2.0
// The listing against an in-process registry, for what a real manager
// cannot be made to do on cue: a listed name that is gone by the time it is
// looked up, and names whose UTF-16 has units that narrow to '?' or vanish.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ArgumentVector.h"
#include "platform/LocalObject.h"
#include "platform/TextOutput.h"
#include "tool/Commands.h"

using namespace parcall;

namespace {

// Lists the names it is given but finds objects only for some of them.
class FixedRegistry : public ServiceManager {
  public:
    FixedRegistry(std::vector<String16> listed, std::map<std::u16string, sp<IBinder>> objects)
        : listed_(std::move(listed)), objects_(std::move(objects)) {}

    sp<IBinder> lookUpService(const String16& name) override {
        auto found = objects_.find(std::u16string(name.view()));
        return found == objects_.end() ? nullptr : found->second;
    }
    Vector<String16> enumerateServices() override {
        Vector<String16> names;
        for (const String16& name : listed_) names.add(name);
        return names;
    }
    Status registerService(const String16&, const sp<LocalObject>&) override {
        return STATUS_UNSUPPORTED;
    }
    Status serveTransactions(int) override { return STATUS_UNSUPPORTED; }

  private:
    std::vector<String16> listed_;
    std::map<std::u16string, sp<IBinder>> objects_;
};

class Refusing : public LocalObject {
  public:
    Refusing() : LocalObject(String16("never.Seen")) {}

  protected:
    Status answerDescriptorQuery(Parcel*) override { return STATUS_IO_ERROR; }
};

std::string listingOf(FixedRegistry* registry) {
    sp<ServiceManager> manager = registry;
    RunState state;
    testsupport::ArgumentVector arguments({"list"});
    ArgumentCursor words(arguments.argc(), arguments.argv(), 0);
    // What runList writes through aout, as it reaches standard output.
    flushTextOutputs();
    ::testing::internal::CaptureStdout();
    runList(manager, words, state);
    flushTextOutputs();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(state.exitStatus, 0);
    EXPECT_FALSE(state.usageRequested);
    return out;
}

TEST(ToolList, NameGoneBeforeItsLookupStillGetsItsLineWithEmptyBrackets) {
    const std::string out = listingOf(
        new FixedRegistry({String16("a"), String16("gone"), String16("refusing"), String16("z")},
                          {{u"a", new LocalObject(String16("x.A"))},
                           {u"refusing", new Refusing()},
                           {u"z", new LocalObject(String16("x.Z"))}}));
    EXPECT_EQ(out,
              "Found 4 services:\n"
              "0\ta: [x.A]\n"
              "1\tgone: []\n"
              "2\trefusing: []\n"
              "3\tz: [x.Z]\n");
}

TEST(ToolList, NamesAndDescriptorsAreNarrowedUnitByUnit) {
    const std::u16string name{u'n', 0x00E9, 0, u'x', 0xD83D, 0xDE00};
    const std::string out = listingOf(new FixedRegistry(
        {String16(name)}, {{name, new LocalObject(String16(std::u16string{0x4E2D, u'.', 0}))}}));
    EXPECT_EQ(out, "Found 1 services:\n0\tn?x??: [?.]\n");
}

TEST(ToolList, EmptyRegistryGivesOnlyTheCount) {
    EXPECT_EQ(listingOf(new FixedRegistry({}, {})), "Found 0 services:\n");
}

}  // namespace
