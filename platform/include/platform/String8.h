// SPDX-License-Identifier: Apache-2.0
// String8: 8-bit text that grows by appending; always NUL-terminated.
// A value: it owns its bytes; string() stays valid until the next append.
// One thread at a time uses it. Printing one on a TextOutput writes its
// bytes.
#pragma once

#include <cstddef>
#include <string>

namespace parcall {

class String8 {
  public:
    String8() = default;

    void append(char byte) { text_.push_back(byte); }

    const char* string() const { return text_.c_str(); }
    size_t size() const { return text_.size(); }
    bool isEmpty() const { return text_.empty(); }

  private:
    std::string text_;
};

}  // namespace parcall
