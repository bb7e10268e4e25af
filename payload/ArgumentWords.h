// SPDX-License-Identifier: Apache-2.0
// The argument words of a call: what follows SERVICE and CODE, read one
// after another from the cursor, each keyword appending typed values to the
// request in the order given.
//
//   i32 INT        writeInt32 of the parsed number
//   s16 STR        writeString16 of the text
//   null           writeStrongBinder of a null reference
//   intent KEY=VALUE ...   the intent record (IntentRecord.h)
//
// A bad word ends the loop; what was appended before it stays, and the
// caller sends the request all the same. The caller also says what was
// wrong: reading words reports nothing itself.
#pragma once

#include <optional>

#include "payload/ArgumentCursor.h"
#include "platform/Parcel.h"

namespace parcall {

// Why reading stopped before the end: "i32" or "s16" as the last word, with
// no value after it, or a word that is no keyword.
enum class WordFault { IntegerMissing, StringMissing, UnknownWord };

struct BadWord {
    WordFault fault;
    const char* word;  // as it stands in argv: the keyword or the unknown word
};

// Reads from the cursor to the end of the words or to the first bad word.
// The cursor then stays on an unknown word, or at the end after a keyword
// that lacks its value.
std::optional<BadWord> encodeArgumentWords(ArgumentCursor& words, Parcel& request);

}  // namespace parcall
