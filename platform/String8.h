// String8: 8-bit text that grows by appending; always NUL-terminated.
#pragma once

#include <cstddef>
#include <string>

namespace parcall {

class String8 {
  public:
    String8() = default;
    explicit String8(const char* text) : text_(text) {}

    void append(const char* text) { text_.append(text); }
    // Copies exactly length bytes, embedded NULs included, so string() then stops at the first NUL
    // while size() counts every byte.
    void append(const char* text, size_t length) { text_.append(text, length); }
    void append(char byte) { text_.push_back(byte); }

    // The pointer goes stale at the next append, which may reallocate.
    const char* string() const { return text_.c_str(); }
    size_t size() const { return text_.size(); }
    bool isEmpty() const { return text_.empty(); }

    friend bool operator==(const String8& a, const String8& b) { return a.text_ == b.text_; }

  private:
    std::string text_;
};

}  // namespace parcall
