// SPDX-License-Identifier: Apache-2.0
// Text as the platform prints it, kept for a test to compare: a TextOutput
// that keeps every byte, what a parcel prints, and the line parcall prints
// around a reply.
#pragma once

#include <string>

#include "platform/Parcel.h"
#include "platform/TextOutput.h"

namespace testsupport {

class CapturingOutput : public parcall::TextOutput {
  public:
    void print(const char* text, size_t length) override { text_.append(text, length); }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

inline std::string printOf(const parcall::Parcel& parcel) {
    CapturingOutput out;
    parcel.print(out, 0);
    return out.text();
}

// "Result: ", the reply's print and a newline.
inline std::string resultLineOf(const parcall::Parcel& reply) {
    return "Result: " + printOf(reply) + "\n";
}

}  // namespace testsupport
