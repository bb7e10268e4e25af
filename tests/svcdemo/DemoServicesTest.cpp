// SPDX-License-Identifier: Apache-2.0
// The default demo services called in process: their codes, reply layouts,
// refusals and bounds. The launcher is fed requests made by the tool's own
// intent encoder, so the two sides of the record are checked against each
// other.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "WireBytes.h"
#include "payload/IntentRecord.h"
#include "svcdemo/DemoServices.h"

using namespace parcall;
using namespace parcall::demo;

namespace {

// The extremes of int32_t, for the calculator's overflow rows below.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// A request holding only the service's own interface token; each test appends its payload after
// it, and the services check this token before reading any operand.
Parcel requestFor(const LocalObject& service) {
    Parcel request;
    request.writeInterfaceToken(service.descriptor());
    return request;
}

// Keeps the reply parcel next to the status, so a refused call can still be checked for what it
// left in the reply.
struct Reply {
    Status status;
    Parcel parcel;
};

// Synchronous call with flags 0; the initial STATUS_OK is always overwritten by what
// sendTransaction returns.
Reply call(LocalObject& service, uint32_t code, const Parcel& request) {
    Reply reply{STATUS_OK, Parcel()};
    reply.status = service.sendTransaction(code, request, &reply.parcel, 0);
    return reply;
}

// An s16 as the services write it, -1 meaning absent, read back as UTF-8
// for readable failures (the texts here are ASCII).
std::optional<std::string> readText(const Parcel& parcel) {
    // An absent s16 becomes nullopt, which keeps it apart from an empty text.
    const std::optional<String16> units = parcel.readNullableString16();
    if (!units) return std::nullopt;
    std::string text;
    // Each UTF-16 unit is cut to its low byte, so only ASCII texts come back unchanged.
    for (char16_t unit : units->view()) text.push_back(static_cast<char>(unit));
    return text;
}

TEST(DemoServices, EveryServiceRefusesUnknownCodesAndWrongTokens) {
    for (const NamedService& service : defaultServices()) {
        SCOPED_TRACE(service.name);
        LocalObject& object = *service.object;
        // 0, 5 and the largest code are outside every default service's codes, and each must get
        // STATUS_UNKNOWN_CODE.
        for (uint32_t code : {0u, 5u, 0xFFFFFFFFu}) {
            EXPECT_EQ(call(object, code, requestFor(object)).status, STATUS_UNKNOWN_CODE);
        }
        Parcel wrongToken;
        wrongToken.writeInterfaceToken(String16("demo.ISomethingElse"));
        wrongToken.writeInt32(1);
        EXPECT_EQ(call(object, 1, wrongToken).status, STATUS_BAD_VALUE);
        // An empty parcel has no token at all and is refused just as a wrong token is.
        EXPECT_EQ(call(object, 1, Parcel()).status, STATUS_BAD_VALUE);
        // The descriptor query is answered whatever the request holds.
        Reply described = call(object, DESCRIPTOR_QUERY_CODE, Parcel());
        EXPECT_EQ(described.status, STATUS_OK);
        EXPECT_TRUE(described.parcel.readString16() == object.descriptor());
    }
}

TEST(DemoServices, EchoRepliesWithTheWholeRequest) {
    EchoService echo;
    Parcel request = requestFor(echo);
    request.writeInt32(42);
    request.writeString16(String16("hi"));
    request.writeInt32(-1);
    Reply reply = call(echo, EchoService::ECHO, request);
    ASSERT_EQ(reply.status, STATUS_OK);
    // Comparing whole byte images shows that the interface token is echoed too, not just the
    // payload.
    EXPECT_EQ(testsupport::parcelBytes(reply.parcel), testsupport::parcelBytes(request));
}

struct Arithmetic {
    uint32_t code;
    int32_t a, b;
    Status status;
    // The int32 words expected in the reply, in order; empty when the call is refused.
    std::vector<int32_t> words;
};

TEST(DemoServices, CalculatorArithmeticAndItsRefusals) {
    // Worked bounds: 65536 * 32768 = 2^31 exceeds kMax and is refused, while 65536 * -32768 =
    // -2^31 = kMin fits; 0 - kMin and kMin / -1 both need +2^31 and are refused. DIVIDE replies
    // with quotient then remainder, truncating toward zero, so -7 / 2 gives -3 and -1.
    const Arithmetic cases[] = {
        {CalculatorService::ADD, 2, 3, STATUS_OK, {5}},
        {CalculatorService::ADD, -7, 7, STATUS_OK, {0}},
        {CalculatorService::ADD, kMax, 0, STATUS_OK, {kMax}},
        {CalculatorService::ADD, kMax, 1, STATUS_BAD_VALUE, {}},
        {CalculatorService::ADD, kMin, -1, STATUS_BAD_VALUE, {}},
        {CalculatorService::SUBTRACT, 2, 3, STATUS_OK, {-1}},
        {CalculatorService::SUBTRACT, kMin, 1, STATUS_BAD_VALUE, {}},
        {CalculatorService::SUBTRACT, 0, kMin, STATUS_BAD_VALUE, {}},
        {CalculatorService::MULTIPLY, -6, 7, STATUS_OK, {-42}},
        {CalculatorService::MULTIPLY, 65536, 32768, STATUS_BAD_VALUE, {}},
        {CalculatorService::MULTIPLY, 65536, -32768, STATUS_OK, {kMin}},
        {CalculatorService::DIVIDE, 7, 2, STATUS_OK, {3, 1}},
        {CalculatorService::DIVIDE, -7, 2, STATUS_OK, {-3, -1}},
        {CalculatorService::DIVIDE, kMin, 1, STATUS_OK, {kMin, 0}},
        {CalculatorService::DIVIDE, 1, 0, STATUS_BAD_VALUE, {}},
        {CalculatorService::DIVIDE, kMin, -1, STATUS_BAD_VALUE, {}},
    };
    CalculatorService calculator;
    for (const Arithmetic& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.a) + " " +
                     std::to_string(c.b));
        Parcel request = requestFor(calculator);
        request.writeInt32(c.a);
        request.writeInt32(c.b);
        Reply reply = call(calculator, c.code, request);
        EXPECT_EQ(reply.status, c.status);
        std::vector<int32_t> words;
        while (reply.parcel.dataAvail() > 0) words.push_back(reply.parcel.readInt32());
        EXPECT_EQ(words, c.words);
    }
    Parcel oneOperand = requestFor(calculator);
    oneOperand.writeInt32(1);
    // A request with only one operand is refused.
    EXPECT_EQ(call(calculator, CalculatorService::ADD, oneOperand).status, STATUS_BAD_VALUE);
}

class Settings : public ::testing::Test {
  protected:
    // Each text is an s16, or absent when null.
    Reply send(uint32_t code, const char* key = nullptr, const char* value = nullptr) {
        Parcel request = requestFor(settings);
        // Writes nothing for LIST, both texts for PUT, and only the key for every other code; the
        // loop breaks early to stop at those points.
        for (const char* text : {key, value}) {
            if (code == SettingsService::LIST) break;
            request.writeNullableString16(text ? std::optional<String16>(String16(text))
                                               : std::nullopt);
            if (code != SettingsService::PUT) break;
        }
        return call(settings, code, request);
    }

    SettingsService settings;
};

TEST_F(Settings, PutGetRemoveAndListReplyWithTypedValues) {
    struct Step {
        uint32_t code;
        const char* key;
        const char* value;
        std::optional<std::string> reply;
        Status status = STATUS_OK;
    };
    // PUT replies with the value it replaced, or absent for a new key; REMOVE replies with the
    // removed value, and absent once the key is gone.
    const Step steps[] = {
        // An absent text is refused where a key or value belongs.
        {SettingsService::PUT, nullptr, "x", std::nullopt, STATUS_BAD_VALUE},
        {SettingsService::PUT, "key", nullptr, std::nullopt, STATUS_BAD_VALUE},
        {SettingsService::GET, nullptr, nullptr, std::nullopt, STATUS_BAD_VALUE},
        {SettingsService::REMOVE, nullptr, nullptr, std::nullopt, STATUS_BAD_VALUE},
        {SettingsService::GET, "volume", nullptr, std::nullopt},
        {SettingsService::PUT, "volume", "7", std::nullopt},
        {SettingsService::PUT, "volume", "9", "7"},
        {SettingsService::GET, "volume", nullptr, "9"},
        {SettingsService::PUT, "", "", std::nullopt},  // empty texts are values too
        {SettingsService::GET, "", nullptr, ""},
        {SettingsService::REMOVE, "volume", nullptr, "9"},
        {SettingsService::REMOVE, "volume", nullptr, std::nullopt},
        {SettingsService::GET, "volume", nullptr, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.code) + " " + (step.key ? step.key : "(absent)"));
        Reply reply = send(step.code, step.key, step.value);
        ASSERT_EQ(reply.status, step.status);
        // A refused step has no reply to check.
        if (step.status != STATUS_OK) continue;
        EXPECT_EQ(readText(reply.parcel), step.reply);
        // A successful reply holds exactly one text and nothing after it.
        EXPECT_EQ(reply.parcel.dataAvail(), 0u);
    }
}

TEST_F(Settings, ListIsInKeyOrder) {
    // An empty store lists a count of 0.
    EXPECT_EQ(send(SettingsService::LIST).parcel.readInt32(), 0);
    // A request of the token alone has no key.
    EXPECT_EQ(call(settings, SettingsService::GET, requestFor(settings)).status, STATUS_BAD_VALUE);
    send(SettingsService::PUT, "wifi", "on");
    send(SettingsService::PUT, "brightness", "80");
    send(SettingsService::PUT, "locale", "en");
    Reply reply = send(SettingsService::LIST);
    ASSERT_EQ(reply.status, STATUS_OK);
    // LIST replies with a count followed by key and value pairs sorted by key, so brightness comes
    // before locale and wifi whatever the insertion order.
    EXPECT_EQ(reply.parcel.readInt32(), 3);
    std::vector<std::optional<std::string>> texts;
    while (reply.parcel.dataAvail() > 0) texts.push_back(readText(reply.parcel));
    const std::vector<std::optional<std::string>> expected = {"brightness", "80",   "locale",
                                                              "en",         "wifi", "on"};
    EXPECT_EQ(texts, expected);
}

TEST_F(Settings, BoundsOnEntriesAndTextLength) {
    // kMaxUnits units are accepted for both key and value; one more unit in either gets
    // STATUS_LIMIT_REACHED.
    const std::string longest(SettingsService::kMaxUnits, 'k');
    EXPECT_EQ(send(SettingsService::PUT, longest.c_str(), longest.c_str()).status, STATUS_OK);
    const std::string tooLong(SettingsService::kMaxUnits + 1, 'k');
    EXPECT_EQ(send(SettingsService::PUT, tooLong.c_str(), "v").status, STATUS_LIMIT_REACHED);
    EXPECT_EQ(send(SettingsService::PUT, "k", tooLong.c_str()).status, STATUS_LIMIT_REACHED);

    for (size_t i = 1; i < SettingsService::kMaxEntries; ++i) {
        ASSERT_EQ(send(SettingsService::PUT, std::to_string(i).c_str(), "v").status, STATUS_OK);
    }
    EXPECT_EQ(send(SettingsService::PUT, "one too many", "v").status, STATUS_LIMIT_REACHED);
    // A full store still takes new values for the keys it has.
    EXPECT_EQ(send(SettingsService::PUT, "1", "w").status, STATUS_OK);
    // GET of the refused key succeeds, with an absent reply.
    EXPECT_EQ(send(SettingsService::GET, "one too many").status, STATUS_OK);
    Reply listing = send(SettingsService::LIST);
    EXPECT_EQ(listing.status, STATUS_OK);
    // Replacing the value of key "1" on a full store added no entry, so the count stays at
    // kMaxEntries.
    EXPECT_EQ(listing.parcel.readInt32(), static_cast<int32_t>(SettingsService::kMaxEntries));
}

TEST(DemoServices, LauncherSummarisesTheIntentRecordAndRefusesAnIncompleteOne) {
    struct Case {
        IntentRecord record;
        std::string summary;
    };
    // Absent fields print as (none), while an empty action prints as nothing after the equals
    // sign.
    const Case cases[] = {
        {{}, "action=(none) data=(none) type=(none) launchFlags=0 component=(none)"},
        {{"VIEW", std::nullopt, std::nullopt, 16, std::nullopt},
         "action=VIEW data=(none) type=(none) launchFlags=16 component=(none)"},
        {{"", "content://a b", "text/plain", -1, "demo/.Main"},
         "action= data=content://a b type=text/plain launchFlags=-1 component=demo/.Main"},
    };
    LauncherService launcher;
    for (const Case& c : cases) {
        Parcel request = requestFor(launcher);
        // Encoded by the tool's own writeIntentRecord, so encoder and launcher must agree on the
        // layout.
        writeIntentRecord(request, c.record);
        Reply reply = call(launcher, LauncherService::START, request);
        ASSERT_EQ(reply.status, STATUS_OK);
        EXPECT_EQ(readText(reply.parcel), c.summary);
    }

    Parcel full = requestFor(launcher);
    writeIntentRecord(full, IntentRecord{});
    // Every proper prefix of the record, down to the token alone.
    const size_t tokenSize = requestFor(launcher).dataSize();
    for (size_t size = tokenSize; size < full.dataSize(); size += 4) {
        Parcel cut;
        // The cut parcel takes only the first size bytes of the full request.
        cut.setData(full.data(), size);
        EXPECT_EQ(call(launcher, LauncherService::START, cut).status, STATUS_BAD_VALUE) << size;
    }
    Parcel wrongClosing = requestFor(launcher);
    // Three -1 words, then 0, -1, 7, -1: the request runs to full length but is still refused, so
    // the launcher checks the values of the closing words and not only their count.
    for (int i = 0; i < 3; ++i) wrongClosing.writeInt32(-1);
    for (int32_t word : {0, -1, 7, -1}) wrongClosing.writeInt32(word);
    EXPECT_EQ(call(launcher, LauncherService::START, wrongClosing).status, STATUS_BAD_VALUE);
}

}  // namespace
