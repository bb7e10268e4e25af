// SPDX-License-Identifier: Apache-2.0
// The bash completion of parcall, driven in a real bash the way the shell
// drives it: COMP_LINE, COMP_WORDS split as the shell splits them,
// COMP_CWORD on the last word, then the completion function, whose
// COMPREPLY the driver prints one entry a line. Service names come from the
// built parcall against a private manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ManagerConnections.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Sources the script, sets the completion variables from the arguments
// (the line, then its words) and runs the function as `complete -F` would.
const char kDriver[] = R"(source "$1" || exit 1
COMP_LINE=$2
COMP_POINT=${#COMP_LINE}
shift 2
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_parcall parcall "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || exit 1
for reply in "${COMPREPLY[@]}"; do printf '%s\n' "$reply"; done
)";

// The characters of bash's COMP_WORDBREAKS that the lines below may hold.
bool breaksWords(char c) {
    return c == '=' || c == ':' || c == '@';
}

// The shell's split of a line with the cursor at its end: at blanks, and
// each run of break characters is a word of its own; a trailing blank
// starts an empty word.
std::vector<std::string> shellWords(const std::string& line) {
    std::vector<std::string> words;
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            inWord = false;
            continue;
        }
        const bool sameKind =
            i > 0 && line[i - 1] != ' ' && breaksWords(line[i - 1]) == breaksWords(line[i]);
        if (!inWord || !sameKind) words.emplace_back();
        words.back() += line[i];
        inWord = true;
    }
    if (line.empty() || line.back() == ' ') words.emplace_back();
    return words;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Completes `line` with the built parcall first on PATH, as the user's
// shell would find it, and the manager address in `managerEntry`.
std::vector<std::string> complete(const std::string& line, const std::string& managerEntry) {
    std::vector<std::string> args = {
        "--norc", "--noprofile", "-c", kDriver, "bash", PARCALL_COMPLETION_SCRIPT, line};
    for (const std::string& word : shellWords(line)) args.push_back(word);
    const std::string tool = toolPath();
    const char* path = std::getenv("PATH");
    const ProgramResult result = runProgram(
        "/bin/bash", args,
        {managerEntry, "PATH=" + tool.substr(0, tool.rfind('/')) + ":" + (path ? path : "")});
    EXPECT_EQ(result.exitStatus, 0) << line << "\n" << result.err;
    EXPECT_EQ(result.err, "") << line;
    return linesOf(result.out);
}

const std::vector<std::string> kCommands = {"list", "check", "call"};
const std::vector<std::string> kArgumentWords = {"i32", "s16", "null", "intent"};
const std::vector<std::string> kIntentKeys = {
    "action=", "data=", "type=", "launchFlags=", "component=", "categories="};
const std::vector<std::string> kNames = {"alarm", "audio", "broken", "svc:a"};
const std::vector<std::string> kNone = {};

TEST(ShellWords, SplitsAsTheShellDoes) {
    EXPECT_EQ(shellWords("parcall call "), (std::vector<std::string>{"parcall", "call", ""}));
    EXPECT_EQ(shellWords("p intent action==x:"),
              (std::vector<std::string>{"p", "intent", "action", "==", "x", ":"}));
}

class Completion : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform.ok());
        ASSERT_NE(platform.startDemo({"--echo", "alarm=a.IAlarm", "--echo", "audio=", "--broken",
                                      "broken", "--echo", "svc:a=x"}),
                  nullptr);
    }

    PrivatePlatform platform;
};

TEST_F(Completion, CompletesEachPositionOfTheCommandLine) {
    struct Case {
        std::string line;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"parcall ", kCommands},
        {"parcall c", {"check", "call"}},
        {"parcall -", {"-h"}},
        {"parcall -h ", kCommands},
        {"parcall -- l", {"list"}},
        {"parcall list ", kNone},
        {"parcall stat ", kNone},
        // Every listed name, those whose descriptor query fails included.
        {"parcall check ", kNames},
        {"parcall call ", kNames},
        {"parcall check a", {"alarm", "audio"}},
        {"parcall call au", {"audio"}},
        {"parcall call nothing", kNone},
        // The shell replaces only what follows the word's last ":".
        {"parcall call svc:", {"a"}},
        {"parcall check alarm ", kNone},
        {"parcall call alarm ", kNone},  // CODE
        {"parcall call alarm 1 ", kArgumentWords},
        {"parcall call alarm 1 i", {"i32", "intent"}},
        {"parcall call alarm 1 i32 ", kNone},
        {"parcall call alarm 1 i32 5 s16 ", kNone},
        {"parcall call alarm 1 s16 null n", {"null"}},  // the value of s16 is no keyword
        {"parcall call alarm 1 null ", kArgumentWords},
        {"parcall call alarm -1 i32 -5 ", kArgumentWords},
        {"parcall call alarm 1 intent ", kIntentKeys},
        {"parcall call alarm 1 intent la", {"launchFlags="}},
        {"parcall call alarm 1 intent action=", kNone},
        {"parcall call alarm 1 intent action=V", kNone},
        // parcall reads every word after "intent" as a key, so only keys follow.
        {"parcall call alarm 1 intent action=VIEW ", kIntentKeys},
        {"parcall call alarm 1 intent action=VIEW i32 ", kIntentKeys},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(complete(c.line, platform.environmentEntry()), c.expected) << c.line;
    }
}

TEST(CompletionAlone, WithoutAManagerNoNamesAreOffered) {
    PrivatePlatform platform;  // only for an address of its own, stopped at once
    ASSERT_TRUE(platform.ok());
    const std::string entry = platform.environmentEntry();
    platform.manager()->signal(SIGTERM);
    ASSERT_EQ(platform.manager()->waitExit(), 0);
    EXPECT_EQ(complete("parcall call ", entry), kNone);
    EXPECT_EQ(complete("parcall c", entry), (std::vector<std::string>{"check", "call"}));
}

// A service whose process registered it but never serves: the listing waits
// on its descriptor query, and the completion stops waiting first, with the
// name already printed.
TEST_F(Completion, AServiceThatNeverAnswersIsStillOffered) {
    const parcall::sp<parcall::ServiceManager> host = connectToAddress(platform.address());
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->registerService(parcall::String16("stuck"),
                                    new parcall::LocalObject(parcall::String16("x"))),
              parcall::STATUS_OK);
    EXPECT_EQ(complete("parcall check st", platform.environmentEntry()),
              (std::vector<std::string>{"stuck"}));
}

}  // namespace
