// SPDX-License-Identifier: Apache-2.0
// An argument vector as main gets it, for the routines that read one and the
// programs the tests start: the words, owned, and the char* array after them,
// ending in null.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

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

}  // namespace testsupport
