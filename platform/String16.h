// SPDX-License-Identifier: Apache-2.0
// String16: text as UTF-16 code units, the form names and descriptors take
// on the wire.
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
    String16(const char16_t* units, size_t count) : units_(units, count) {}
    explicit String16(std::u16string units) : units_(std::move(units)) {}

    size_t size() const { return units_.size(); }
    bool isEmpty() const { return units_.empty(); }
    char16_t operator[](size_t index) const { return units_[index]; }
    const char16_t* data() const { return units_.data(); }
    std::u16string_view view() const { return units_; }
    // Surrogate pairs join into one character; a lone surrogate, which no
    // UTF-8 text can hold, becomes U+FFFD.
    std::string toUtf8() const;

    friend bool operator==(const String16& a, const String16& b) { return a.units_ == b.units_; }
    friend bool operator!=(const String16& a, const String16& b) { return a.units_ != b.units_; }
    // Orders by code unit values, the order of the service listing.
    friend bool operator<(const String16& a, const String16& b) { return a.units_ < b.units_; }

  private:
    std::u16string units_;
};

}  // namespace parcall
