// checkArgumentEncoding of FuzzChecks.h: the request built from argument
// words, read back value by value as a service would read it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzChecks.h"
#include "payload/ArgumentWords.h"
#include "payload/ExitStatus.h"
#include "payload/IntentRecord.h"
#include "payload/Number.h"

namespace parcall::fuzz {
namespace {

// The words of the input: its bytes split at each NUL.
std::vector<std::string> wordsOf(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    return words;
}

// An optional String16 as writeOptionalString16 wrote it.
bool readsOptional(const Parcel& request, const std::optional<std::string>& text) {
    if (!text) return request.readInt32() == -1;
    return request.readString16() == String16(text->c_str());
}

// Reads back the values of the words before `stop`, the cursor where the
// encoder stopped, and says whether they are what the words ask for.
// `complete` tells whether every word was a whole keyword with its value.
bool readsBack(const Parcel& request, std::vector<char*>& argv, int stop, bool* complete) {
    const int argc = static_cast<int>(argv.size()) - 1;
    *complete = true;
    for (optind = 0; optind < stop;) {
        const std::string word = argv[optind];
        const bool hasValue = optind + 1 < argc;
        if ((word == "i32" || word == "s16") && !hasValue) {
            *complete = false;
            return true;
        }
        if (word == "i32") {
            if (request.readInt32() != parseInt32(argv[optind + 1])) return false;
            optind += 2;
        } else if (word == "s16") {
            if (request.readString16() != String16(argv[optind + 1])) return false;
            optind += 2;
        } else if (word == "null") {
            if (request.readInt32() != 0 || request.readInt32() != 0) return false;
            ++optind;
        } else if (word == "intent") {
            ++optind;
            const IntentRecord record = readIntentWords(argc, argv.data());
            if (!readsOptional(request, record.action) || !readsOptional(request, record.data) ||
                !readsOptional(request, record.type) || request.readInt32() != record.launchFlags ||
                !readsOptional(request, record.component) || request.readInt32() != 0 ||
                request.readInt32() != -1) {
                return false;
            }
        } else {
            return false;
        }
    }
    *complete = stop == argc;
    return true;
}

}  // namespace

std::string checkArgumentEncoding(const uint8_t* data, size_t size) {
    std::vector<std::string> words = wordsOf(data, size);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    Parcel request;
    RunState state;
    optind = 0;
    encodeArgumentWords(argc, argv.data(), request, state);
    const int stop = optind;
    if (stop < 0 || stop > argc) return "the cursor left the arguments";
    // Every value costs at most four bytes of padding and length on top of
    // two bytes per input byte; an intent's fixed fields come to 28 bytes
    // for its 7 bytes of keyword.
    if (request.dataSize() > 4 * size + 32 || request.dataSize() % 4 != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "%zu input bytes made a request of %zu bytes", size,
                      request.dataSize());
        return text;
    }
    bool complete = false;
    if (!readsBack(request, argv, stop, &complete)) {
        return "the request does not read back as the words say";
    }
    if (request.isMalformed() || request.dataAvail() != 0) {
        return "the request holds more or less than the words say";
    }
    const bool failed = state.exitStatus != 0 || state.usageRequested;
    if (complete == failed) {
        return complete ? "whole words were reported as an error" : "a bad word went unreported";
    }
    if (failed && (state.exitStatus != EXIT_STATUS_USAGE || !state.usageRequested)) {
        return "a bad word gave another status than the usage error";
    }
    return {};
}

}  // namespace parcall::fuzz
