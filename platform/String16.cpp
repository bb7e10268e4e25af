// SPDX-License-Identifier: Apache-2.0
// UTF-8 to UTF-16 decoding, and back. An ill-formed sequence is replaced by one U+FFFD
// for each maximal prefix that could have begun a valid character, the usual
// practice, so a truncated sequence costs one replacement and the byte that
// cut it short is read again as the start of the next character.
#include "platform/String16.h"

#include <cstdint>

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

// Decodes the character at `p` and returns the position after what it used.
const uint8_t* decodeOne(const uint8_t* p, std::u16string& out) {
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
        // The terminating NUL fails this test too, so decoding stops there.
        if (*p < low || *p > high) {
            out.push_back(kReplacement);
            return p;
        }
        codePoint = (codePoint << 6) | (*p++ & 0x3F);
    }
    appendCodePoint(out, codePoint);
    return p;
}

void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
        return;
    }
    const int continuationCount = codePoint < 0x800 ? 1 : codePoint < 0x10000 ? 2 : 3;
    static const uint8_t kLeadMarks[] = {0, 0xC0, 0xE0, 0xF0};
    out.push_back(
        static_cast<char>(kLeadMarks[continuationCount] | codePoint >> (6 * continuationCount)));
    for (int shift = 6 * (continuationCount - 1); shift >= 0; shift -= 6) {
        out.push_back(static_cast<char>(0x80 | (codePoint >> shift & 0x3F)));
    }
}

}  // namespace

String16::String16(const char* utf8) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(utf8);
    while (*p != 0) p = decodeOne(p, units_);
}

std::string String16::toUtf8() const {
    std::string text;
    text.reserve(units_.size());
    for (size_t i = 0; i < units_.size(); ++i) {
        char32_t codePoint = units_[i];
        const bool paired = codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < units_.size() &&
                            units_[i + 1] >= 0xDC00 && units_[i + 1] <= 0xDFFF;
        if (paired) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units_[++i] - 0xDC00);
        } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
            codePoint = kReplacement;
        }
        appendUtf8(text, codePoint);
    }
    return text;
}

}  // namespace parcall
