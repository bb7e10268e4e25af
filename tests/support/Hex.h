// Small helpers shared by the tool's tests: parcel bytes as hex (the form
// svcdemo logs them in), the result line printed for a reply, and an
// argument vector for routines that read optind.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Parcel.h"
#include "platform/TextOutput.h"

namespace tooltest {

// Lower-case hex, two digits a byte, no separators.
inline std::string hexOf(const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < count; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0xF];
    }
    return hex;
}

inline std::string hexOf(const parcall::Parcel& parcel) {
    return hexOf(parcel.data(), parcel.dataSize());
}

// Expected hex may be spaced by value for reading; the spaces are dropped.
inline std::string unspaced(std::string hex) {
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
}

// The line parcall prints for a reply: "Result: ", the parcel's print, "\n".
inline std::string resultLineOf(const parcall::Parcel& reply) {
    class Capturing : public parcall::TextOutput {
      public:
        void print(const char* text, size_t length) override { captured.append(text, length); }
        std::string captured;
    } printed;
    reply.print(printed, 0);
    return "Result: " + printed.captured + "\n";
}

// Owns the words and the char* array that argv-reading routines take.
class ArgumentVector {
  public:
    explicit ArgumentVector(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& word : words_) pointers_.push_back(word.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char* const* argv() { return pointers_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

}  // namespace tooltest
