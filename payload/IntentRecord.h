// SPDX-License-Identifier: Apache-2.0
// The intent record: the "intent" argument word of a call, its KEY=VALUE
// words and the seven values it appends to the request.
//
// Reading and writing are apart: readIntentWords fills a plain record from
// the words at the cursor, writeIntentRecord appends it, and encodeIntent,
// what the argument-word loop calls, does the one and then the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "payload/ArgumentCursor.h"
#include "platform/Parcel.h"

namespace parcall {

struct IntentRecord {
    std::optional<std::string> action;
    std::optional<std::string> data;
    std::optional<std::string> type;
    int32_t launchFlags = 0;
    std::optional<std::string> component;
};

// A word split at "=" as strtok_r splits it with the delimiter "=": the key
// is the first run of other characters, the value the second run (absent
// when there is none); leading and repeated "=" count as one delimiter and
// later runs are ignored. An empty key means the word has none.
struct KeyValueWord {
    std::string_view key;
    std::optional<std::string_view> value;
};
KeyValueWord splitKeyValueWord(std::string_view word);

// Reads the words from the cursor on until the end of the words or the
// first word without a key, where the cursor stays. Unknown keys and
// "categories" are skipped; a later key replaces an earlier one; a
// "launchFlags" without a value sets 0.
IntentRecord readIntentWords(ArgumentCursor& words);

// Appends action, data, type, launch flags, component, 0 and -1.
void writeIntentRecord(Parcel& parcel, const IntentRecord& record);

// An absent text appends the int32 -1; a present one the UTF-16 string.
void writeOptionalString16(Parcel& parcel, const std::optional<std::string>& text);

// Reads the intent words at the cursor and appends their record.
void encodeIntent(ArgumentCursor& words, Parcel& request);

}  // namespace parcall
