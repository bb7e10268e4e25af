// SPDX-License-Identifier: Apache-2.0
// aout and aerr as the process's standard streams: bytes reach the
// descriptors in the order of the print calls, flushTextOutputs and exit
// deliver everything, and large prints arrive whole through partial writes,
// a non-blocking descriptor and interrupting signals. Each case runs in a
// child whose standard output and standard error are one pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/TextOutput.h"
#include "tests/support/PrintedText.h"

namespace parcall {
namespace {

struct ChildOutput {
    std::string bytes;
    int exitCode = -1;
};

// Runs `body` in a child with fds 1 and 2 both on one pipe and returns what
// the pipe received by the time the child ended: with exit(0) when
// `normalExit`, where the streams flush themselves, or else with
// flushTextOutputs() and _exit, which runs no exit handlers.
ChildOutput runInChild(const std::function<void()>& body, bool normalExit) {
    ChildOutput result;
    // Nothing buffered in this process's C streams may be written again by
    // the child's exit.
    std::fflush(nullptr);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ADD_FAILURE() << "fork failed";
        return result;
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (::dup2(pipeFds[1], STDOUT_FILENO) < 0 || ::dup2(pipeFds[1], STDERR_FILENO) < 0) {
            ::_exit(90);
        }
        ::close(pipeFds[1]);
        body();
        if (normalExit) std::exit(0);
        flushTextOutputs();
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(pipeFds[0], chunk, sizeof chunk);
        if (got > 0) {
            result.bytes.append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// `length` bytes whose content depends on `seed` and position, so that a
// lost, repeated or reordered piece shows.
std::string pattern(size_t length, unsigned seed) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>('A' + (seed * 7 + i * 13 + i / 251) % 58);
    }
    return text;
}

void print(TextOutput& out, const std::string& text) {
    out.print(text.data(), text.size());
}

void ignoreSignal(int) {}

// Pieces around the streams' buffering to both streams in turn: small ones
// that together pass 8 KiB, ones of exactly and just over 8 KiB, and one far
// larger than a pipe holds. Prints them, or only says what they make.
std::string largePieces(bool print) {
    const struct {
        bool toError;
        size_t length;
    } pieces[] = {
        {false, 5}, {false, 5000}, {false, 5000},   {true, 3},     {true, 8191},
        {true, 1},  {true, 1},     {false, 8192},   {false, 8193}, {true, 100},
        {false, 7}, {true, 20000}, {false, 300000}, {false, 9},    {true, 4},
    };
    std::string all;
    for (size_t i = 0; i < std::size(pieces); ++i) {
        all += pattern(pieces[i].length, static_cast<unsigned>(i));
        if (print) parcall::print(pieces[i].toError ? aerr : aout, pattern(pieces[i].length, i));
    }
    return all;
}

void diagnose(const char* message) {
    printDiagnostic(message, strlen(message));
}

// Puts something that fails on descriptor 1, prints to both streams and
// ends with 95 unless aout remembered `error` from its first failed write.
void failingOutput(int redirected, int error) {
    if (redirected != STDOUT_FILENO) ::_exit(94);
    print(aout, "lost");
    print(aerr, "1 ");  // writes out aout first, which fails
    const int first = aout.writeError();
    print(aout, pattern(20000, 1));
    print(aerr, "2");
    flushTextOutputs();
    ::_exit(first == error && aout.writeError() == error ? 0 : 95);
}

int brokenPipe() {
    int ends[2];
    if (::pipe(ends) != 0) return -1;
    ::close(ends[0]);
    ::signal(SIGPIPE, SIG_IGN);
    return ::dup2(ends[1], STDOUT_FILENO);
}

class TextOutputOrder : public ::testing::TestWithParam<bool> {};

// Each case runs in a child, ended both ways, with what reaches the pipe
// written out by hand.
TEST_P(TextOutputOrder, EveryByteArrivesInCallOrder) {
    const std::string big = pattern(1 << 20, 3);
    const std::string huge = pattern(4 << 20, 5);
    const struct {
        const char* what;
        std::function<void()> body;
        std::string expected;
    } cases[] = {
        {"interleaved prints",
         [] {
             print(aout, "out1 ");
             print(aerr, "err1 ");
             print(aout, "out2 ");
             aout << "out3 ";
             aerr << 42u << ""
                  << " err2 \xc3\xa9 ";
             print(aout, "out4\n");
         },
         "out1 err1 out2 out3 42 err2 \xc3\xa9 out4\n"},
        {"large prints", [] { largePieces(true); }, largePieces(false)},
        // A line begun before a transaction must be visible while it runs,
        // ahead of anything written to the descriptor by other means.
        {"flushed before a raw write",
         [] {
             print(aout, "calling demo... ");
             print(aerr, "note: ");
             flushTextOutputs();
             if (::write(STDOUT_FILENO, "|", 1) != 1) ::_exit(91);
             print(aout, "done");
         },
         "calling demo... note: |done"},
        // The pipe fills long before 1 MiB; writes then fail with EAGAIN and
        // the stream has to wait for room instead of dropping the rest.
        {"a non-blocking descriptor",
         [&big] {
             const int fileFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
             if (fileFlags < 0 || ::fcntl(STDOUT_FILENO, F_SETFL, fileFlags | O_NONBLOCK) != 0) {
                 ::_exit(92);
             }
             print(aout, "head ");
             print(aout, big);
             print(aerr, " tail");
         },
         "head " + big + " tail"},
        // A timer interrupts the writes again and again (no SA_RESTART), so
        // that they end early with EINTR or with only part of the bytes
        // written.
        {"interrupting signals",
         [&huge] {
             struct sigaction action = {};
             action.sa_handler = ignoreSignal;
             sigemptyset(&action.sa_mask);
             itimerval every{{0, 200}, {0, 200}};
             if (::sigaction(SIGALRM, &action, nullptr) != 0 ||
                 ::setitimer(ITIMER_REAL, &every, nullptr) != 0) {
                 ::_exit(93);
             }
             print(aerr, "<");
             print(aout, huge);
             print(aerr, ">");
             flushTextOutputs();
             itimerval off{};
             ::setitimer(ITIMER_REAL, &off, nullptr);
         },
         "<" + huge + ">"},
        // A diagnostic given while standard output's line is unfinished waits
        // for the line's newline, so that none splits a line on a terminal or
        // in a file holding both streams; what else goes to standard error
        // waits behind it. The name in front is the one the program gave
        // itself.
        {"a listing line ended in pieces",
         [] {
             print(aout, "0\th1: [");
             diagnose("h1 did not answer");
             print(aout, "]");
             print(aout, "\n");
             print(aout, "1\tx: [y]\n");
         },
         "0\th1: []\nparcall: h1 did not answer\n1\tx: [y]\n"},
        {"a newline inside a longer print, and standard error after it",
         [] {
             print(aout, "a: [");
             diagnose("late");
             print(aerr, "more\n");
             print(aout, "]\nb: [");
             print(aout, "]\n");
         },
         "a: []\nparcall: late\nmore\nb: []\n"},
        {"no line begun",
         [] {
             print(aout, "done\n");
             diagnose("late");
             print(aout, "next\n");
         },
         "done\nparcall: late\nnext\n"},
        {"a line never ended",
         [] {
             print(aout, "a: [");
             diagnose("late");
         },
         "a: [parcall: late\n"},
        // A write that fails is remembered, and nothing after it is written.
        // Standard error goes on.
        {"a full disk",
         [] { failingOutput(::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO), ENOSPC); },
         "1 2"},
        {"a reader gone while SIGPIPE is ignored", [] { failingOutput(brokenPipe(), EPIPE); },
         "1 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildOutput child = runInChild(
            [&c] {
                setProgramName("parcall");
                c.body();
            },
            GetParam());
        EXPECT_EQ(0, child.exitCode);
        ASSERT_EQ(c.expected.size(), child.bytes.size());
        EXPECT_TRUE(c.expected == child.bytes) << "same length, different bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, TextOutputOrder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "NormalExit" : "FlushThenImmediateExit";
                         });

// What each kind of value prints, byte for byte; the expected texts are
// written out by hand.
TEST(TextOutputValues, EachTypePrintsAsText) {
    using Print = std::function<void(TextOutput&)>;
    String8 bytes;
    for (char c : {'b', 'y', 't', 'e', 's'}) bytes.append(c);
    const struct {
        const char* what;
        Print print;
        std::string text;
    } cases[] = {
        {"negative int", [](TextOutput& o) { o << -5; }, "-5"},
        {"zero", [](TextOutput& o) { o << 0; }, "0"},
        {"unsigned int", [](TextOutput& o) { o << 4294967295u; }, "4294967295"},
        {"lowest int32", [](TextOutput& o) { o << INT32_MIN; }, "-2147483648"},
        {"lowest int64", [](TextOutput& o) { o << INT64_MIN; }, "-9223372036854775808"},
        {"highest uint64", [](TextOutput& o) { o << UINT64_MAX; }, "18446744073709551615"},
        {"long", [](TextOutput& o) { o << -7L; }, "-7"},
        {"unsigned long", [](TextOutput& o) { o << 7UL; }, "7"},
        {"short", [](TextOutput& o) { o << static_cast<short>(-32768); }, "-32768"},
        {"unsigned short", [](TextOutput& o) { o << static_cast<unsigned short>(65535); }, "65535"},
        {"int8_t", [](TextOutput& o) { o << static_cast<int8_t>(-128); }, "-128"},
        {"uint8_t", [](TextOutput& o) { o << static_cast<uint8_t>(255); }, "255"},
        {"char is a character", [](TextOutput& o) { o << 'x'; }, "x"},
        {"C string", [](TextOutput& o) { o << "text"; }, "text"},
        {"std::string with a NUL", [](TextOutput& o) { o << std::string("a\0b", 3); },
         std::string("a\0b", 3)},
        {"std::string_view", [](TextOutput& o) { o << std::string_view("view!", 4); }, "view"},
        {"String8", [&bytes](TextOutput& o) { o << bytes; }, "bytes"},
        {"String16", [](TextOutput& o) { o << String16(u"gr\u00FC\u00DFe \U0001F600", 8); },
         "gr\xC3\xBC\xC3\x9F"
         "e \xF0\x9F\x98\x80"},
        {"String16 with a lone surrogate", [](TextOutput& o) { o << String16(u"a\xDC00", 2); },
         "a\xEF\xBF\xBD"},
        {"a chain", [](TextOutput& o) { o << "n=" << -1 << ' ' << 2u << '\n'; }, "n=-1 2\n"},
    };
    for (const auto& c : cases) {
        testsupport::CapturingOutput out;
        c.print(out);
        EXPECT_EQ(c.text, out.text()) << c.what;
    }
}

}  // namespace
}  // namespace parcall
