// SPDX-License-Identifier: Apache-2.0
// checkArgumentEncoding of FuzzChecks.h: the request the encoder builds from
// argument words against the one the word rules of parcall(1) make, worked
// out here from those rules and the parcel layout of docs/wire-format.md.
// Numbers are read with the C library's strtoll and KEY=VALUE words parted
// with its strtok_r, never with the encoder's own parser and record reader,
// so that the two can disagree.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ArgumentVector.h"
#include "FuzzChecks.h"
#include "payload/ArgumentWords.h"
#include "platform/String16.h"

namespace parcall::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;
using Text = std::optional<std::string>;

// The words of the input: its bytes split at each NUL.
std::vector<std::string> wordsOf(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    return words;
}

// atoi as on the 32-bit device, strtol with a 32-bit long: a 64-bit strtoll
// saturates at its own limits, and clamping to 32 bits saturates there.
int32_t atoi32(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// The parcel's layout: little-endian int32s; a string as its count of
// UTF-16 units, the units and zero padding to four bytes; an absent one as
// -1. UTF-8 becomes UTF-16 through String16, whose decoding has a check of
// its own (checkString16Decoding).
void appendInt32(Bytes& out, int32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> shift));
    }
}

void appendString16(Bytes& out, const Text& utf8) {
    if (!utf8) return appendInt32(out, -1);
    const String16 text(utf8->c_str());
    appendInt32(out, static_cast<int32_t>(text.size()));
    for (char16_t unit : text.view()) out.insert(out.end(), {uint8_t(unit), uint8_t(unit >> 8)});
    out.resize((out.size() + 3) / 4 * 4, 0);
}

// The intent words from `at` on, up to the first without a key (strtok_r
// finds no token), and the seven values of their record: action, data,
// type, launch flags, component, 0 and -1. A later key replaces an earlier
// one; a text without a value is absent, launch flags without one are 0;
// any other key changes nothing. Returns where reading stopped.
size_t appendIntent(Bytes& out, const std::vector<std::string>& words, size_t at) {
    Text action, data, type, component;
    int32_t launchFlags = 0;
    for (; at < words.size(); ++at) {
        std::string word = words[at];
        char* rest = nullptr;
        const char* key = strtok_r(word.data(), "=", &rest);
        if (key == nullptr) break;
        const char* found = strtok_r(nullptr, "=", &rest);
        const Text value = found != nullptr ? Text(found) : std::nullopt;
        for (auto [name, field] : {std::pair<const char*, Text*>{"action", &action},
                                   {"data", &data},
                                   {"type", &type},
                                   {"component", &component}}) {
            if (std::strcmp(key, name) == 0) *field = value;
        }
        if (std::strcmp(key, "launchFlags") == 0) launchFlags = value ? atoi32(*value) : 0;
    }
    for (const Text& text : {action, data, type}) appendString16(out, text);
    appendInt32(out, launchFlags);
    appendString16(out, component);
    appendInt32(out, 0);
    appendInt32(out, -1);
    return at;
}

// What the words make: the request, where reading stops, and, when a word
// was bad (reading stops at it) or lacked its value (at the end), which word
// and why.
struct Encoding {
    Bytes request;
    size_t stop = 0;
    std::optional<WordFault> fault;
    size_t badWord = 0;
};

Encoding expectedEncoding(const std::vector<std::string>& words) {
    Encoding expected;
    size_t& at = expected.stop;
    while (at < words.size() && !expected.fault) {
        const std::string& word = words[at];
        if ((word == "i32" || word == "s16") && at + 1 == words.size()) {
            expected.fault = word == "i32" ? WordFault::IntegerMissing : WordFault::StringMissing;
            expected.badWord = at++;
        } else if (word == "i32") {
            appendInt32(expected.request, atoi32(words[at + 1]));
            at += 2;
        } else if (word == "s16") {
            appendString16(expected.request, words[at + 1]);
            at += 2;
        } else if (word == "null") {
            appendInt32(expected.request, 0);
            appendInt32(expected.request, 0);
            ++at;
        } else if (word == "intent") {
            at = appendIntent(expected.request, words, at + 1);
        } else {
            expected.fault = WordFault::UnknownWord;
            expected.badWord = at;
        }
    }
    return expected;
}

}  // namespace

std::string checkArgumentEncoding(const uint8_t* data, size_t size) {
    const std::vector<std::string> words = wordsOf(data, size);
    const Encoding expected = expectedEncoding(words);
    testsupport::ArgumentVector arguments(words);
    ArgumentCursor cursor(arguments.argc(), arguments.argv(), 0);
    Parcel request;
    const std::optional<BadWord> bad = encodeArgumentWords(cursor, request);

    if (static_cast<size_t>(cursor.position()) != expected.stop) {
        return describe("reading stopped at word %d, not at word %zu", cursor.position(),
                        expected.stop);
    }
    const Bytes made(request.data(), request.data() + request.dataSize());
    if (made != expected.request) {
        const auto differ = std::mismatch(made.begin(), made.end(), expected.request.begin(),
                                          expected.request.end());
        return describe("the request of %zu bytes differs at byte %zu from the %zu the words make",
                        made.size(), static_cast<size_t>(differ.first - made.begin()),
                        expected.request.size());
    }
    if (bad.has_value() != expected.fault.has_value()) {
        return bad ? "whole words were reported as bad" : "a bad word went unreported";
    }
    // The word itself, not a copy: the tool names it as it stood.
    if (bad && (bad->fault != *expected.fault || bad->word != arguments.argv()[expected.badWord])) {
        return describe("the bad word is word %zu, and not for the fault reported",
                        expected.badWord);
    }
    return {};
}

}  // namespace parcall::fuzz
