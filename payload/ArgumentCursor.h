// SPDX-License-Identifier: Apache-2.0
// ArgumentCursor: the command line's words and the position of the next one
// to read. main starts it where the option scan stopped; each reader takes
// the words it consumes and leaves it on the first one it did not, so the
// next reader goes on from there. It is the only copy of the position.
#pragma once

namespace parcall {

class ArgumentCursor {
  public:
    // `at` may lie past the end (an empty argument vector): no word is left.
    ArgumentCursor(int argc, char* const argv[], int at) : argc_(argc), argv_(argv), at_(at) {}

    bool atEnd() const { return at_ >= argc_; }
    int wordsLeft() const { return atEnd() ? 0 : argc_ - at_; }
    int position() const { return at_; }
    // The word at the cursor, which stays where it is; only when !atEnd().
    const char* word() const { return argv_[at_]; }
    // The word at the cursor, which moves past it; only when !atEnd().
    const char* take() { return argv_[at_++]; }

  private:
    int argc_;
    char* const* argv_;
    int at_;
};

}  // namespace parcall
