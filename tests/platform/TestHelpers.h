// Helpers shared by the platform's unit tests: a TextOutput that keeps what
// is printed to it, and a readable form of String16 in failure messages.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>

#include "platform/String16.h"
#include "platform/TextOutput.h"

namespace parcall {

class CapturingOutput : public TextOutput {
  public:
    void print(const char* text, size_t length) override { text_.append(text, length); }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

// Shows a String16 as its code units, printable ASCII as itself and every
// other unit as \uXXXX.
inline void PrintTo(const String16& text, std::ostream* out) {
    *out << "u\"";
    for (char16_t unit : text.view()) {
        if (unit >= 0x20 && unit < 0x7f && unit != '\\' && unit != '"') {
            *out << static_cast<char>(unit);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
            *out << escaped;
        }
    }
    *out << '"';
}

}  // namespace parcall
