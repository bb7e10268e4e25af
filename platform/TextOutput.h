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
#pragma once

#include <cstddef>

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

// Writes the number in decimal.
TextOutput& operator<<(TextOutput& out, unsigned int number);
// Writes the text up to its terminating NUL, so that no caller counts it.
TextOutput& operator<<(TextOutput& out, const char* text);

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
