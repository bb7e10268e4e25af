// SPDX-License-Identifier: Apache-2.0
// The standard streams. Each keeps a small buffer; printing to one first
// flushes the other, so at most one of them ever holds unwritten text and the
// bytes reach the two descriptors in call order. The one exception is a
// diagnostic given while aout's line is unfinished: aerr holds it, and what
// follows it, until aout writes the line's newline.
#include "platform/TextOutput.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace parcall {
namespace {

constexpr size_t kBufferLimit = 8192;

// Writes all of `length` bytes, through EINTR, partial writes and a
// non-blocking descriptor. Returns 0, or the errno of the write that failed.
int writeFully(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written >= 0) {
            bytes += written;
            length -= static_cast<size_t>(written);
        } else if (errno == EAGAIN) {
            pollfd waitFor{fd, POLLOUT, 0};
            ::poll(&waitFor, 1, -1);
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

class StandardStream final : public TextOutput {
  public:
    explicit StandardStream(int fd) : fd_(fd) {}
    ~StandardStream() override { flush(); }

    void setSibling(StandardStream* sibling) { sibling_ = sibling; }

    void print(const char* text, size_t length) override {
        if (!held_.empty()) {
            held_.append(text, length);
            return;
        }
        sibling_->flush();
        if (error_ != 0 || length == 0) return;
        lineOpen_ = text[length - 1] != '\n';
        if (sibling_->held_.empty()) return buffer(text, length);
        // The sibling's held diagnostic goes out right after the line ends.
        const void* newline = std::memchr(text, '\n', length);
        if (newline == nullptr) return buffer(text, length);
        const size_t head = static_cast<size_t>(static_cast<const char*>(newline) - text) + 1;
        buffer(text, head);
        flush();
        sibling_->releaseHeld();
        if (head < length) print(text + head, length - head);
    }

    // Waits for the sibling's unfinished line, if there is one.
    void printAfterLine(const char* text, size_t length) {
        if (held_.empty() && !sibling_->lineOpen()) return print(text, length);
        held_.append(text, length);
    }

    void flush() override {
        if (!pending_.empty() && error_ == 0)
            error_ = writeFully(fd_, pending_.data(), pending_.size());
        pending_.clear();
    }

    // Everything, the held text last: the end of the run, or a wait.
    void flushAll() {
        sibling_->flush();
        flush();
        releaseHeld();
    }

    int writeError() const override { return error_; }

  private:
    bool lineOpen() const { return lineOpen_ && error_ == 0; }

    void releaseHeld() {
        std::string held;
        held.swap(held_);
        if (!held.empty()) print(held.data(), held.size());
        flush();
    }

    void buffer(const char* text, size_t length) {
        if (pending_.size() + length > kBufferLimit) {
            flush();
            if (error_ != 0) return;
            if (length > kBufferLimit) {
                error_ = writeFully(fd_, text, length);
                return;
            }
        }
        pending_.append(text, length);
    }

    int fd_;
    int error_ = 0;
    bool lineOpen_ = false;  // the last byte printed was not a newline
    StandardStream* sibling_ = nullptr;
    std::string pending_;
    std::string held_;  // waiting for the end of the sibling's line
};

// Both streams live in one object so that they are built and flushed together
// whatever the order of static initialisation elsewhere.
struct StandardStreams {
    StandardStream out{STDOUT_FILENO};
    StandardStream err{STDERR_FILENO};
    StandardStreams() {
        out.setSibling(&err);
        err.setSibling(&out);
    }
    ~StandardStreams() { err.flushAll(); }
};

// Set once by a program that names itself.
const char* chosenProgramName = nullptr;

StandardStreams& standardStreams() {
    static StandardStreams streams;
    return streams;
}

// The magnitude in decimal, after a '-' when `negative`, in one print.
TextOutput& printDecimal(TextOutput& out, bool negative, unsigned long long magnitude) {
    char digits[24];
    size_t start = sizeof digits;
    do {
        digits[--start] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) digits[--start] = '-';
    out.print(digits + start, sizeof digits - start);
    return out;
}

TextOutput& printSigned(TextOutput& out, long long number) {
    // Negated as unsigned, where the lowest value has its magnitude too.
    const unsigned long long bits = static_cast<unsigned long long>(number);
    return printDecimal(out, number < 0, number < 0 ? 0 - bits : bits);
}

}  // namespace

TextOutput& aout = standardStreams().out;
TextOutput& aerr = standardStreams().err;

void flushTextOutputs() {
    standardStreams().err.flushAll();
}

void setProgramName(const char* name) {
    chosenProgramName = name;
}

const char* programName() {
    return chosenProgramName != nullptr ? chosenProgramName : program_invocation_short_name;
}

void printDiagnostic(const char* message, size_t length) {
    std::string line = programName();
    line.append(": ").append(message, length).push_back('\n');
    standardStreams().err.printAfterLine(line.data(), line.size());
}

TextOutput& operator<<(TextOutput& out, unsigned int number) {
    return printDecimal(out, false, number);
}
TextOutput& operator<<(TextOutput& out, unsigned long number) {
    return printDecimal(out, false, number);
}
TextOutput& operator<<(TextOutput& out, unsigned long long number) {
    return printDecimal(out, false, number);
}
TextOutput& operator<<(TextOutput& out, unsigned short number) {
    return printDecimal(out, false, number);
}
TextOutput& operator<<(TextOutput& out, unsigned char number) {
    return printDecimal(out, false, number);
}
TextOutput& operator<<(TextOutput& out, int number) {
    return printSigned(out, number);
}
TextOutput& operator<<(TextOutput& out, long number) {
    return printSigned(out, number);
}
TextOutput& operator<<(TextOutput& out, long long number) {
    return printSigned(out, number);
}
TextOutput& operator<<(TextOutput& out, short number) {
    return printSigned(out, number);
}
TextOutput& operator<<(TextOutput& out, signed char number) {
    return printSigned(out, number);
}

TextOutput& operator<<(TextOutput& out, char character) {
    out.print(&character, 1);
    return out;
}

TextOutput& operator<<(TextOutput& out, std::string_view text) {
    out.print(text.data(), text.size());
    return out;
}

TextOutput& operator<<(TextOutput& out, const std::string& text) {
    return out << std::string_view(text);
}

TextOutput& operator<<(TextOutput& out, const String8& text) {
    return out << std::string_view(text.string(), text.size());
}

TextOutput& operator<<(TextOutput& out, const String16& text) {
    return out << text.toUtf8();
}

TextOutput& operator<<(TextOutput& out, const char* text) {
    out.print(text, std::strlen(text));
    return out;
}

}  // namespace parcall
