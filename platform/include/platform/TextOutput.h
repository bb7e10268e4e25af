// SPDX-License-Identifier: Apache-2.0
// TextOutput: a byte stream for text, and the process's two of them.
//
// aout (standard output) and aerr (standard error) gather small writes and
// hand them to the kernel in one write each time order could become visible:
// before the other stream is written, before the process waits on another
// process (flushTextOutputs), and at exit. So a person sees exactly the
// order of the print calls, and a line begun before a slow transaction is on
// the screen while the transaction runs. The platform's own diagnostics wait
// for the end of a line that aout has begun, so that none splits it, on a
// terminal or in a file that takes both streams.
//
// The operators << write numbers in decimal and text as its bytes, with no
// separators added:
//
//   aout << "counter: " << -5 << " of " << 18446744073709551615ULL << '\n';
//   aout << String16::fromUtf8("grüße") << std::string(" and ") << "more\n";
//
// aout and aerr are for the process's one thread that prints (the streams
// take no locks); a service's handlers run on that thread. Nothing is seen
// until a flush, an exit or a print to the other stream: call aout.flush()
// after a line another process waits for (a "ready" line).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/String16.h"
#include "platform/String8.h"

namespace parcall {

class TextOutput {
  public:
    virtual ~TextOutput() = default;
    // Writes `length` bytes of `text`; NUL bytes included.
    virtual void print(const char* text, size_t length) = 0;
    // Makes everything printed so far visible to the reader.
    virtual void flush() {}
    // The errno of the first write that failed (a full disk, a reader gone
    // while SIGPIPE is ignored), or 0. After one failure nothing more is
    // written: what follows would only be lost in the same way.
    virtual int writeError() const { return 0; }
};

// Write the number in decimal, a negative one after a '-': integers of
// every width. signed char and unsigned char (int8_t, uint8_t) are numbers
// too; a plain char is a character.
TextOutput& operator<<(TextOutput& out, unsigned int number);
TextOutput& operator<<(TextOutput& out, int number);
TextOutput& operator<<(TextOutput& out, long number);
TextOutput& operator<<(TextOutput& out, unsigned long number);
TextOutput& operator<<(TextOutput& out, long long number);
TextOutput& operator<<(TextOutput& out, unsigned long long number);
TextOutput& operator<<(TextOutput& out, short number);
TextOutput& operator<<(TextOutput& out, unsigned short number);
TextOutput& operator<<(TextOutput& out, signed char number);
TextOutput& operator<<(TextOutput& out, unsigned char number);
TextOutput& operator<<(TextOutput& out, char character);
// Writes the text up to its terminating NUL, so that no caller counts it.
TextOutput& operator<<(TextOutput& out, const char* text);
// Write every byte, NUL bytes included.
TextOutput& operator<<(TextOutput& out, std::string_view text);
TextOutput& operator<<(TextOutput& out, const std::string& text);
TextOutput& operator<<(TextOutput& out, const String8& text);
// Writes the text as UTF-8 (String16::toUtf8: a unit that is half of no
// surrogate pair becomes U+FFFD).
TextOutput& operator<<(TextOutput& out, const String16& text);

extern TextOutput& aout;
extern TextOutput& aerr;

// Flushes aout and aerr; the platform calls it where a call to another
// process begins, before it sends and waits.
void flushTextOutputs();

// The name in front of the platform's diagnostics: the program's file name,
// unless the program has named itself. A program whose messages all begin
// with its own name sets it once, before anything else.
void setProgramName(const char* name);
const char* programName();

// Writes "NAME: ", `message` and a newline on aerr as one diagnostic, once
// aout has no unfinished line: until aout's next newline it waits, and so
// does any later text for aerr.
void printDiagnostic(const char* message, size_t length);

}  // namespace parcall
