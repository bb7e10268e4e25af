// SPDX-License-Identifier: Apache-2.0
// String16: text as UTF-16 code units, the form names and descriptors take
// on the wire.
//
// A value type: it owns its units, copies are independent, and any thread
// may use its own copy. UTF-8 in: String16::fromUtf8 (or the constructor
// from a C string); UTF-8 out: toUtf8. Printing one on a TextOutput writes
// its UTF-8.
//
//   const String16 name = String16::fromUtf8(std::string("counter"));
//   const std::string back = name.toUtf8();  // "counter"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace parcall {

class String16 {
  public:
    String16() = default;
    // Decodes UTF-8 up to the terminating NUL: characters above U+FFFF become
    // surrogate pairs, and each invalid or truncated sequence becomes one
    // U+FFFD, so any bytes at all give a well-formed text.
    explicit String16(const char* utf8);
    // The same for text that need not end in NUL; a NUL inside stays a unit.
    static String16 fromUtf8(std::string_view utf8);
    String16(const char16_t* units, size_t count) : units_(units, count) {}
    explicit String16(std::u16string units) : units_(std::move(units)) {}

    size_t size() const { return units_.size(); }
    bool isEmpty() const { return units_.empty(); }
    char16_t operator[](size_t index) const { return units_[index]; }
    const char16_t* data() const { return units_.data(); }
    std::u16string_view view() const { return units_; }
    // The text as UTF-8. A unit that is half of no surrogate pair (which
    // UTF-16 from another process may hold) becomes U+FFFD.
    std::string toUtf8() const;

    friend bool operator==(const String16& a, const String16& b) { return a.units_ == b.units_; }
    friend bool operator!=(const String16& a, const String16& b) { return a.units_ != b.units_; }
    // Orders by code unit values, the order of the service listing.
    friend bool operator<(const String16& a, const String16& b) { return a.units_ < b.units_; }

  private:
    std::u16string units_;
};

}  // namespace parcall
