// SPDX-License-Identifier: Apache-2.0
#include "svcdemo/DemoServices.h"

#include <limits>
#include <optional>

namespace parcall::demo {
namespace {

// Returns a copy of the stored value, or nullopt when the key is absent; each settings code calls
// it before the map changes, so the reply carries the value as it was.
std::optional<String16> findValue(const std::map<std::u16string, std::u16string>& values,
                                  const std::u16string& key) {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return String16(found->second);
}

// The calculator works in int64, where the sum, difference or product of two int32 cannot
// overflow; this catches results that would wrap when narrowed. For example, 2147483647 + 1 =
// 2147483648 fails here, and so does -2147483648 / -1.
bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() &&
           value <= std::numeric_limits<int32_t>::max();
}

// Widens each byte to one UTF-16 unit; the callers pass only literals and decimal digits.
void appendAscii(std::u16string* line, const char* text) {
    while (*text != '\0') line->push_back(static_cast<char16_t>(*text++));
}

// Puts one space before every field but the first, so a line reads "action=x data=(none) ...",
// with "(none)" standing for an absent text.
void appendField(std::u16string* line, const char* key, const std::optional<String16>& value) {
    if (!line->empty()) line->push_back(u' ');
    appendAscii(line, key);
    line->push_back(u'=');
    if (value) {
        line->append(value->view());
    } else {
        appendAscii(line, "(none)");
    }
}

}  // namespace

// The code is checked before the token, so code 0 or any code past lastCode_ gets
// STATUS_UNKNOWN_CODE even with a wrong token; answer only ever sees a known code and a matching
// token.
Status DemoService::handleTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) {
    if (code < 1 || code > lastCode_) return STATUS_UNKNOWN_CODE;
    if (!data.checkInterfaceToken(descriptor())) return STATUS_BAD_VALUE;
    return answer(code, data, reply);
}

// Copies the whole request from its first byte, so the interface token comes back too.
Status EchoService::answer(uint32_t, const Parcel& data, Parcel* reply) {
    reply->setData(data.data(), data.dataSize());
    return STATUS_OK;
}

Status SettingsService::answer(uint32_t code, const Parcel& data, Parcel* reply) {
    // LIST reads nothing after the token; once a write fails, the remaining writes are skipped and
    // that status is returned.
    if (code == LIST) {
        Status status = reply->writeInt32(static_cast<int32_t>(values_.size()));
        for (const auto& [key, value] : values_) {
            if (status == STATUS_OK) status = reply->writeString16(key.data(), key.size());
            if (status == STATUS_OK) status = reply->writeString16(value.data(), value.size());
        }
        return status;
    }

    // Only PUT reads a second text; an absent key, an absent value for PUT, or a short request all
    // end here before the map is touched.
    const std::optional<String16> key = data.readNullableString16();
    const std::optional<String16> value =
        code == PUT ? data.readNullableString16() : std::optional<String16>();
    if (data.isMalformed() || !key || (code == PUT && !value)) return STATUS_BAD_VALUE;
    std::u16string keyUnits(key->view());
    // The reply of each code carries this: the value got, replaced or removed.
    const std::optional<String16> current = findValue(values_, keyUnits);
    // Removing a key that is not there changes nothing and replies absent.
    if (code == REMOVE) {
        values_.erase(keyUnits);
    } else if (code == PUT) {
        // The entry count only matters for a new key: at 256 entries an existing key can still be
        // replaced. All limits are checked before the assignment, so a refused PUT leaves the map
        // as it was.
        const bool full = !current && values_.size() >= kMaxEntries;
        if (full || key->size() > kMaxUnits || value->size() > kMaxUnits) {
            return STATUS_LIMIT_REACHED;
        }
        values_[std::move(keyUnits)] = std::u16string(value->view());
    }
    // GET reaches this line with no change, so all three codes reply with the value found before
    // any change.
    return reply->writeNullableString16(current);
}

// The code is ignored because START is the only one that passes handleTransaction.
Status LauncherService::answer(uint32_t, const Parcel& data, Parcel* reply) {
    const std::optional<String16> action = data.readNullableString16();
    const std::optional<String16> uri = data.readNullableString16();
    const std::optional<String16> type = data.readNullableString16();
    const int32_t launchFlags = data.readInt32();
    const std::optional<String16> component = data.readNullableString16();
    const int32_t closing = data.readInt32();
    const int32_t closingEnd = data.readInt32();
    // The two closing words must be exactly 0 and -1; anything else, or a record cut short, is a
    // bad value.
    if (data.isMalformed() || closing != 0 || closingEnd != -1) return STATUS_BAD_VALUE;

    std::u16string line;
    appendField(&line, "action", action);
    appendField(&line, "data", uri);
    appendField(&line, "type", type);
    // Launch flags print as signed decimal, so 0xFFFFFFFF shows as "-1".
    appendField(&line, "launchFlags", String16(std::to_string(launchFlags).c_str()));
    appendField(&line, "component", component);
    return reply->writeString16(line.data(), line.size());
}

Status CalculatorService::answer(uint32_t code, const Parcel& data, Parcel* reply) {
    const int64_t a = data.readInt32();
    const int64_t b = data.readInt32();
    if (data.isMalformed()) return STATUS_BAD_VALUE;

    int64_t result = 0;
    switch (code) {
        case ADD:
            result = a + b;
            break;
        case SUBTRACT:
            result = a - b;
            break;
        case MULTIPLY:
            result = a * b;
            break;
        // Division by zero is refused before dividing; the remainder takes the dividend's sign, so
        // -7 DIVIDE 2 replies -3 and -1.
        case DIVIDE:
            if (b == 0) return STATUS_BAD_VALUE;
            result = a / b;
            break;
    }
    if (!fitsInt32(result)) return STATUS_BAD_VALUE;
    const Status status = reply->writeInt32(static_cast<int32_t>(result));
    // Only DIVIDE writes a second word, and only after the first write succeeded.
    if (code != DIVIDE || status != STATUS_OK) return status;
    return reply->writeInt32(static_cast<int32_t>(a % b));
}

std::vector<NamedService> defaultServices() {
    return {
        {"echo", new EchoService()},
        {"settings", new SettingsService()},
        {"launcher", new LauncherService()},
        {"calculator", new CalculatorService()},
    };
}

}  // namespace parcall::demo
