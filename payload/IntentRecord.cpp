// SPDX-License-Identifier: Apache-2.0
#include "payload/IntentRecord.h"

#include <algorithm>

#include "payload/Number.h"
#include "platform/String16.h"

namespace parcall {
namespace {

// A pointer to member lets one loop in applyKeyValueWord assign any of the four text fields.
struct TextKey {
    std::string_view key;
    std::optional<std::string> IntentRecord::*field;
};

constexpr TextKey kTextKeys[] = {
    {"action", &IntentRecord::action},
    {"data", &IntentRecord::data},
    {"type", &IntentRecord::type},
    {"component", &IntentRecord::component},
};

// Takes the run of characters other than "=" that starts at or after `at`,
// skipping the "=" before it, and moves `at` past it.
std::string_view takeRun(std::string_view word, size_t& at) {
    // Traced on "action=VIEW": the first call yields "action" and stops at 6; the second skips the
    // "=" and yields "VIEW". The min turns npos into the word's end. Text after a second "=" is
    // never read: "k=v=w" gives value "v".
    at = std::min(word.find_first_not_of('=', at), word.size());
    const size_t end = std::min(word.find('=', at), word.size());
    const std::string_view run = word.substr(at, end - at);
    at = end;
    return run;
}

void applyKeyValueWord(IntentRecord& record, const KeyValueWord& word) {
    for (const TextKey& textKey : kTextKeys) {
        if (word.key == textKey.key) {
            record.*textKey.field =
                word.value ? std::optional<std::string>(*word.value) : std::nullopt;
            return;
        }
    }
    if (word.key == "launchFlags") record.launchFlags = word.value ? parseInt32(*word.value) : 0;
    // "categories" and keys that match no field change nothing.
}

}  // namespace

KeyValueWord splitKeyValueWord(std::string_view word) {
    size_t at = 0;
    KeyValueWord split;
    split.key = takeRun(word, at);
    const std::string_view value = takeRun(word, at);
    // An empty value stays unset, so "action=" clears action and "launchFlags=" sets 0.
    if (!value.empty()) split.value = value;
    return split;
}

IntentRecord readIntentWords(ArgumentCursor& words) {
    IntentRecord record;
    // A word is taken only after it is applied; a word with an empty key (such as "=") stops the
    // loop and stays under the cursor.
    for (; !words.atEnd(); words.take()) {
        const KeyValueWord word = splitKeyValueWord(words.word());
        if (word.key.empty()) break;
        applyKeyValueWord(record, word);
    }
    return record;
}

void writeOptionalString16(Parcel& parcel, const std::optional<std::string>& text) {
    parcel.writeNullableString16(text ? std::optional<String16>(String16(text->c_str()))
                                      : std::nullopt);
}

// Fields go out in a fixed order, and two fixed int32 words, 0 then -1, close every record
// whatever was given.
void writeIntentRecord(Parcel& parcel, const IntentRecord& record) {
    writeOptionalString16(parcel, record.action);
    writeOptionalString16(parcel, record.data);
    writeOptionalString16(parcel, record.type);
    parcel.writeInt32(record.launchFlags);
    writeOptionalString16(parcel, record.component);
    parcel.writeInt32(0);
    parcel.writeInt32(-1);
}

void encodeIntent(ArgumentCursor& words, Parcel& request) {
    writeIntentRecord(request, readIntentWords(words));
}

}  // namespace parcall
