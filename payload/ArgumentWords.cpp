// SPDX-License-Identifier: Apache-2.0
#include "payload/ArgumentWords.h"

#include <cstring>

#include "payload/IntentRecord.h"
#include "payload/Number.h"
#include "platform/IBinder.h"
#include "platform/String16.h"

namespace parcall {

// Each branch inspects a word before taking it, so an unknown word returns with the cursor still
// on it, while a keyword is taken before its value is checked. After "intent", readIntentWords
// keeps reading until a word with an empty key, so later words such as "i32" are read as intent
// keys, not keywords.
std::optional<BadWord> encodeArgumentWords(ArgumentCursor& words, Parcel& request) {
    while (!words.atEnd()) {
        const char* word = words.word();
        if (std::strcmp(word, "i32") == 0) {
            words.take();
            // `word` still points into argv, so the BadWord names the keyword itself.
            if (words.atEnd()) return BadWord{WordFault::IntegerMissing, word};
            request.writeInt32(parseInt32(words.take()));
        } else if (std::strcmp(word, "s16") == 0) {
            words.take();
            if (words.atEnd()) return BadWord{WordFault::StringMissing, word};
            request.writeString16(String16(words.take()));
        } else if (std::strcmp(word, "null") == 0) {
            words.take();
            request.writeStrongBinder(nullptr);
        } else if (std::strcmp(word, "intent") == 0) {
            words.take();
            encodeIntent(words, request);
        } else {
            return BadWord{WordFault::UnknownWord, word};
        }
    }
    return std::nullopt;
}

}  // namespace parcall
