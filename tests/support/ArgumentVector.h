// SPDX-License-Identifier: Apache-2.0
// An argument vector for routines that read argv and optind as main gets
// them: the words, owned, and the char* array after them, ending in null.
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
