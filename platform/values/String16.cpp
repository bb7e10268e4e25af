// SPDX-License-Identifier: Apache-2.0
// UTF-8 to UTF-16 decoding and back. An ill-formed sequence is replaced by
// one U+FFFD for each maximal prefix that could have begun a valid character,
// the usual practice, so a truncated sequence costs one replacement and the
// byte that cut it short is read again as the start of the next character.
#include "platform/String16.h"

#include <cstdint>
#include <cstring>

namespace parcall {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct LeadByte {
    int continuationCount;  // -1: the byte cannot start a character
    uint8_t firstLow;       // allowed range of the first continuation byte,
    uint8_t firstHigh;      // which excludes overlong forms and surrogates
};

LeadByte classifyLeadByte(uint8_t byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
    if (byte == 0xE0) return {2, 0xA0, 0xBF};
    if (byte == 0xED) return {2, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF};
    if (byte == 0xF0) return {3, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
    if (byte == 0xF4) return {3, 0x80, 0x8F};
    return {-1, 0, 0};
}

void appendCodePoint(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
        return;
    }
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
}

// Decodes the character at `p`, before `end`, and returns the position after
// what it used.
const uint8_t* decodeOne(const uint8_t* p, const uint8_t* end, std::u16string& out) {
    const uint8_t lead = *p++;
    if (lead < 0x80) {
        out.push_back(lead);
        return p;
    }
    const LeadByte kind = classifyLeadByte(lead);
    if (kind.continuationCount < 0) {
        out.push_back(kReplacement);
        return p;
    }
    char32_t codePoint = lead & (0x3F >> kind.continuationCount);
    for (int i = 0; i < kind.continuationCount; ++i) {
        const uint8_t low = i == 0 ? kind.firstLow : 0x80;
        const uint8_t high = i == 0 ? kind.firstHigh : 0xBF;
        if (p == end || *p < low || *p > high) {
            out.push_back(kReplacement);
            return p;
        }
        codePoint = (codePoint << 6) | (*p++ & 0x3F);
    }
    appendCodePoint(out, codePoint);
    return p;
}

void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | code >> 6));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | code >> 12));
        out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | code >> 18));
        out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

bool isHighSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

String16::String16(const char* utf8)
    : String16(fromUtf8(std::string_view(utf8, std::strlen(utf8)))) {}

String16 String16::fromUtf8(std::string_view utf8) {
    std::u16string units;
    units.reserve(utf8.size());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const uint8_t* end = p + utf8.size();
    while (p != end) p = decodeOne(p, end, units);
    return String16(std::move(units));
}

std::string String16::toUtf8() const {
    std::string text;
    text.reserve(units_.size());
    for (size_t i = 0; i < units_.size(); ++i) {
        char32_t code = units_[i];
        if (isHighSurrogate(code) && i + 1 < units_.size() && isLowSurrogate(units_[i + 1])) {
            code = 0x10000 + ((code - 0xD800) << 10) + (units_[++i] - 0xDC00);
        } else if (isHighSurrogate(code) || isLowSurrogate(code)) {
            code = kReplacement;
        }
        appendUtf8(text, code);
    }
    return text;
}

}  // namespace parcall
