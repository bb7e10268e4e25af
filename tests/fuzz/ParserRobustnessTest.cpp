// SPDX-License-Identifier: Apache-2.0
// The fuzz targets' invariants on fixed inputs: parcels, UTF-8 text and frame
// streams made from fixed seeds, random ones and valid ones damaged the way
// a careless or hostile writer would, plus the edge layouts worth naming. A
// failure prints the input in hex, ready to be replayed by the fuzz target.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "FuzzChecks.h"
#include "Hex.h"
#include "WireBytes.h"
#include "platform/IBinder.h"
#include "platform/Parcel.h"
#include "platform/wire/Wire.h"

namespace parcall::fuzz {
namespace {

using namespace testsupport;
using Bytes = std::vector<uint8_t>;

// Returns a value in [0, bound) by taking the generator's output modulo `bound`; a bound of zero
// gives 0 instead of dividing by zero, so callers can pass the size of an empty vector.
size_t below(std::mt19937& random, size_t bound) {
    return bound == 0 ? 0 : random() % bound;
}

// Writes `value` little-endian into four existing bytes: 0x01020304 at `at` becomes 04 03 02 01.
// The caller must leave at + 4 within the vector.
void putWord(Bytes& bytes, size_t at, uint32_t value) {
    for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<uint8_t>(value >> (8 * b));
}

void append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

using Check = std::string (*)(const uint8_t*, size_t);

// The check keeps its invariants on `input`; a failure shows the input in
// hex, ready to be replayed by the fuzz target.
void expectKept(Check check, const Bytes& input) {
    // A check reports success as an empty string and failure as a description, so that description
    // becomes the expected-vs-actual message.
    EXPECT_EQ(check(input.data(), input.size()), "") << "input " << hexOf(input);
}

// The same for `count` inputs that `make` draws from a generator seeded with
// `seed`, up to the first failure.
void expectKeptOnRandom(Check check, unsigned seed, int count,
                        const std::function<Bytes(std::mt19937&, int)>& make) {
    // A fixed seed makes every run draw the same inputs, so a failure found here reproduces
    // exactly.
    std::mt19937 random(seed);
    // HasFailure covers the whole current test, so an earlier failure in the same test, such as
    // one side of the serving-loop test, skips every later input rather than only this batch's.
    for (int i = 0; i < count && !::testing::Test::HasFailure(); ++i) {
        expectKept(check, make(random, i));
    }
}

// A check's input that starts with a count of the bytes of `head` in its
// low five bits (what the check reads of them, it says) and `flags` in its
// top three, then `head`, then `rest`.
Bytes withHead(const Bytes& head, const Bytes& rest, uint8_t flags = 0) {
    // The count shares one byte with the flags: 10 head bytes and flags 3 give 10 | 3 << 5 = 106.
    // So `head` must stay below 32 bytes and `flags` below 8, which every caller here keeps.
    Bytes input{static_cast<uint8_t>(head.size() | flags << 5)};
    append(input, head);
    append(input, rest);
    return input;
}

Bytes randomBytes(std::mt19937& random, size_t maxLength) {
    // The length is drawn from 0 to `maxLength` inclusive, so an empty result is possible.
    Bytes bytes(below(random, maxLength + 1));
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

// One to three of the damages a writer can do: a bit flipped, a byte
// replaced, the end cut off, a word turned into a hostile count, garbage
// appended, a range dropped.
Bytes damage(Bytes bytes, std::mt19937& random) {
    // One to three damages, each chosen independently, so later ones can act on what earlier ones
    // left.
    const size_t times = 1 + below(random, 3);
    for (size_t t = 0; t < times; ++t) {
        switch (random() % 6) {
            case 0:
                // Every case that picks a position skips an empty input, since below(random, 0)
                // would give position 0 of nothing.
                if (!bytes.empty()) bytes[below(random, bytes.size())] ^= 1u << (random() % 8);
                break;
            case 1:
                if (!bytes.empty()) bytes[below(random, bytes.size())] = uint8_t(random());
                break;
            case 2:
                // The new length runs from 0 to the full size, so this can leave the bytes
                // unchanged.
                bytes.resize(below(random, bytes.size() + 1));
                break;
            case 3:
                // Only whole, four-aligned words are overwritten: for 10 bytes the word starts at
                // 0 or 4, so putWord never writes past the end. Read as little-endian int32, the
                // first, second and fourth values are -1, -2 and INT32_MIN, and the last two are
                // counts near the input's own length.
                if (bytes.size() >= 4) {
                    const uint32_t hostile[] = {0xFFFFFFFFu,
                                                0xFFFFFFFEu,
                                                0x7FFFFFFFu,
                                                0x80000000u,
                                                0x40000000u,
                                                uint32_t(bytes.size() / 2),
                                                uint32_t(bytes.size() / 2 + 1)};
                    putWord(bytes, below(random, bytes.size() / 4) * 4,
                            hostile[below(random, std::size(hostile))]);
                }
                break;
            case 4:
                append(bytes, randomBytes(random, 7));
                break;
            default:
                if (!bytes.empty()) {
                    // The range dropped is 1 to size - from bytes long, never past the end: for 10
                    // bytes and from = 7 it drops 1, 2 or 3 bytes.
                    const size_t from = below(random, bytes.size());
                    bytes.erase(bytes.begin() + from,
                                bytes.begin() + from + below(random, bytes.size() - from) + 1);
                }
                break;
        }
    }
    return bytes;
}

// --- Parcels ---------------------------------------------------------------

std::u16string randomUnits(std::mt19937& random) {
    // Besides plain units the pool has a NUL, a lone high and a lone low surrogate, U+FFFD and
    // U+FFFF, so strings can hold unpaired surrogates.
    static const char16_t kUnits[] = {u'a', u'.', u'Z', 0, 0xD800, 0xDC00, 0xFFFD, 0xFFFF};
    // Zero to twelve units, so empty strings are drawn too.
    std::u16string units(below(random, 13), u'\0');
    for (char16_t& unit : units) unit = kUnits[below(random, std::size(kUnits))];
    return units;
}

// The values a writer puts in a parcel: int32s, strings, absent strings,
// interface tokens and null references.
Bytes validParcel(std::mt19937& random) {
    Parcel parcel;
    // Zero to six values, so an empty parcel is one of the layouts.
    for (size_t values = below(random, 7); values > 0; --values) {
        switch (random() % 5) {
            case 0:
                parcel.writeInt32(static_cast<int32_t>(random()));
                break;
            case 1:
                parcel.writeString16(String16(randomUnits(random)));
                break;
            case 2:
                parcel.writeNullableString16(std::nullopt);
                break;
            case 3:
                parcel.writeInterfaceToken(String16(u"a.B"));
                break;
            default:
                parcel.writeStrongBinder(nullptr);
                break;
        }
    }
    return parcelBytes(parcel);
}

TEST(ParcelReads, RandomAndDamagedParcelsKeepTheInvariants) {
    // Every fourth input is raw random bytes; the other three are valid parcels damaged, which get
    // past a reader's first checks more often.
    expectKeptOnRandom(checkParcelReads, 20240611, 4000, [](std::mt19937& random, int i) {
        const Bytes data =
            i % 4 == 0 ? randomBytes(random, 48) : damage(validParcel(random), random);
        // Up to 31 operation bytes, the most the head byte's five bits can count.
        Bytes operations(below(random, 32));
        for (uint8_t& op : operations) op = static_cast<uint8_t>(random());
        // All eight values of the top three bits are drawn; what they select is up to
        // checkParcelReads.
        return withHead(operations, data, static_cast<uint8_t>(random() % 8));
    });
}

TEST(ParcelReads, EdgeLayoutsKeepTheInvariants) {
    // Read a string, an int32 and a token matching what is there; rewind and
    // do it again; jump past the end; read once more.
    const Bytes operations = {1, 0, 2 | 2 << 2, 3, 1, 0, 2 | 2 << 2, 3 | 63 << 2, 0, 1};
    struct Case {
        const char* what;
        Bytes data;
    };
    // Each layout starts with a little-endian int32 where it has four bytes, followed by 16-bit
    // units or other bytes: the counts are -1, -2, INT32_MIN, INT32_MAX and 0x40000000, and the
    // short cases end one or two bytes before a whole unit or word.
    const Case cases[] = {
        {"empty", {}},
        {"three bytes", {1, 2, 3}},
        {"absent string alone", {0xff, 0xff, 0xff, 0xff}},
        {"count -2", {0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
        {"count INT32_MIN", {0, 0, 0, 0x80, 1, 2, 3, 4}},
        {"count INT32_MAX", {0xff, 0xff, 0xff, 0x7f, 1, 2, 3, 4}},
        {"count 0x40000000", {0, 0, 0, 0x40, 1, 2, 3, 4}},
        {"one unit, padding missing", {1, 0, 0, 0, 0x61, 0}},
        {"one unit, half of it there", {1, 0, 0, 0, 0x61}},
        {"two units exactly", {2, 0, 0, 0, 0x61, 0, 0x62, 0}},
        {"three units, one byte short", {3, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63}},
        {"string then a partial int32", {0, 0, 0, 0, 7, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every layout runs with each of the eight flag values, 96 inputs in all.
        for (uint8_t error = 0; error < 8; ++error) {
            expectKept(checkParcelReads, withHead(operations, c.data, error));
        }
    }
}

// --- UTF-8 -----------------------------------------------------------------

// Bytes that sit at the edges of UTF-8's rules: continuation bytes, leads
// that are never valid, leads with a narrowed second byte.
Bytes edgyBytes(std::mt19937& random) {
    // Continuation bytes 0x80 to 0xBF, leads that are never valid (0xC0, 0xC1, 0xF5 and up), and
    // the leads E0, ED, F0 and F4 whose second byte has a narrower range, with 8F/90 and 9F/A0 on
    // either side of those ranges.
    static const uint8_t kBytes[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                     0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0,
                                     0xF4, 0xF5, 0xF8, 0xFE, 0xFF, 0x00};
    // Up to 24 bytes, long enough to hold several sequences cut at any point.
    Bytes bytes(below(random, 25));
    for (uint8_t& byte : bytes) byte = kBytes[below(random, std::size(kBytes))];
    return bytes;
}

Bytes validUtf8(std::mt19937& random) {
    // Code points on both sides of each change in UTF-8 length (7F/80, 7FF/800, FFFF/10000),
    // around the surrogate range (D7FF/E000) and at the largest one, 10FFFF.
    static const char32_t kCodePoints[] = {0x01,    0x41,    0x7F,    0x80,    0x7FF,
                                           0x800,   0xD7FF,  0xE000,  0xFFFD,  0xFFFF,
                                           0x10000, 0x1F600, 0xFFFFF, 0x10FFFF};
    Bytes bytes;
    for (size_t n = below(random, 9); n > 0; --n) {
        const std::string text = utf8Of(kCodePoints[below(random, std::size(kCodePoints))]);
        bytes.insert(bytes.end(), text.begin(), text.end());
    }
    return bytes;
}

TEST(String16Decoding, RandomAndDamagedTextKeepsTheInvariants) {
    expectKeptOnRandom(checkString16Decoding, 7041, 4000, [](std::mt19937& random, int i) {
        // The inputs rotate in thirds: edge bytes, valid text, then valid text damaged, so damaged
        // text starts from encodings that were right.
        return i % 3 == 0   ? edgyBytes(random)
               : i % 3 == 1 ? validUtf8(random)
                            : damage(validUtf8(random), random);
    });
}

// --- Frame streams ---------------------------------------------------------

Bytes joinedFrames(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) append(out, part);
    return out;
}

TEST(FrameStream, RandomAndDamagedStreamsArePartedExactly) {
    // Six small types plus 0, 99 and all ones, so the stream carries types beyond 1 to 6.
    static const uint32_t kTypes[] = {1, 2, 3, 4, 5, 6, 0, 99, 0xFFFFFFFFu};
    // Lengths at the limit and one over it, plus the 32-bit extremes, where an announced length
    // plus a header size could wrap in 32 bits.
    static const uint32_t kLengths[] = {
        0, 1, 7, kMaxFramePayload, kMaxFramePayload + 1, 0x80000000u, 0xFFFFFFFFu};
    expectKeptOnRandom(checkFrameStream, 5150, 1500, [](std::mt19937& random, int i) {
        Bytes stream;
        for (size_t frames = below(random, 6); frames > 0; --frames) {
            const Bytes payload = randomBytes(random, 40);
            // By default the header announces the payload's true size, so only a drawn length from
            // kLengths throws the stream out of line.
            uint32_t announced = static_cast<uint32_t>(payload.size());
            // Now and then a length that disagrees with the payload.
            if (random() % 4 == 0) announced = kLengths[below(random, std::size(kLengths))];
            append(stream,
                   frameBytes(kTypes[below(random, std::size(kTypes))], payload, announced));
        }
        // Odd inputs are damaged after framing, so cuts and stray words can land inside headers as
        // well as payloads.
        if (i % 2 == 1) stream = damage(stream, random);
        // Up to seven chunk sizes; fewer than 32, so they fit the head byte's count.
        Bytes chunkSizes(below(random, 8));
        for (uint8_t& size : chunkSizes) size = static_cast<uint8_t>(random());
        return withHead(chunkSizes, stream);
    });
}

TEST(FrameStream, LimitAndSplitHeadersArePartedExactly) {
    // A payload of exactly kMaxFramePayload bytes, the largest one the header may announce without
    // going over.
    const Bytes atLimit(kMaxFramePayload, 0x5A);
    struct Case {
        const char* what;
        Bytes chunkSizes;
        Bytes stream;
    };
    // Each case pairs a stream with the chunk sizes that split it; the names say what split each
    // one gets.
    const Case cases[] = {
        {"payload at the limit, in 64 KiB chunks, then one more frame",
         {0xFF},
         joinedFrames({frameBytes(2, atLimit, kMaxFramePayload), frameBytes(3, {}, 0)})},
        {"header one byte over the limit, no payload", {}, frameBytes(2, {}, kMaxFramePayload + 1)},
        {"length 0xFFFFFFFF after a whole frame",
         {},
         joinedFrames({frameBytes(3, {}, 0), frameBytes(3, {}, ~0u)})},
        {"headers split byte by byte",
         {0},
         joinedFrames({frameBytes(2, {1, 2, 3}, 3), frameBytes(4, {}, 0)})},
        {"header split across chunks of 3 and 7",
         {2, 6},
         joinedFrames({frameBytes(6, {9}, 1), frameBytes(6, {8}, 1)})},
        {"last frame cut short",
         {},
         joinedFrames({frameBytes(1, {1, 2}, 2), frameBytes(1, {1}, 2)})},
        {"half a header at the end", {}, joinedFrames({frameBytes(1, {}, 0), Bytes{1, 0, 0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectKept(checkFrameStream, withHead(c.chunkSizes, c.stream));
    }
}

// --- The serving loop of the manager and of a service process --------------

enum Action : uint8_t { kSend = 0, kSendDescriptor = 3, kRead, kClose, kCheck, kShutDown };

// One step of the manager check's input; a chunk longer than a step takes
// is sent in several.
void appendStep(Bytes& input, unsigned connection, Action action, const Bytes& chunk = {}) {
    // The connection goes in the low two bits and the action in the next three, as Harness::run
    // reads them: connection 2 with kRead gives 2 | 4 << 2 = 18. So `connection` must stay below
    // 4.
    const uint8_t operation = static_cast<uint8_t>(connection | action << 2);
    // Actions above kSendDescriptor take no length byte or chunk, so the operation byte alone is
    // the whole step.
    if (action > kSendDescriptor) return input.push_back(operation);
    // The length byte holds length - 1, so a piece carries 1 to 256 bytes: a 600-byte chunk
    // becomes pieces of 256, 256 and 88, with length bytes 255, 255 and 87. An empty chunk breaks
    // out at once and adds no step at all.
    for (size_t at = 0; at < chunk.size() || at == 0; at += 256) {
        const size_t length = std::min<size_t>(256, chunk.size() - at);
        if (length == 0) break;
        input.insert(input.end(), {operation, static_cast<uint8_t>(length - 1)});
        input.insert(input.end(), chunk.begin() + at, chunk.begin() + at + length);
    }
}

// The requests a client or a service process sends the manager.
Bytes managerRequest(std::mt19937& random) {
    // The empty name is in the pool so that lookups and registrations of an empty name are tried.
    static const char16_t* const kNames[] = {u"demo", u"other", u"", u"x.y"};
    const char16_t* name = kNames[below(random, std::size(kNames))];
    // Lookups, bare type-3 frames, registrations, and random frames whose announced length seldom
    // matches their payload.
    switch (random() % 4) {
        case 0: {
            const Bytes payload = lookUpPayload(String16(name));
            return frameBytes(2, payload, static_cast<uint32_t>(payload.size()));
        }
        case 1:
            return frameBytes(3, {}, 0);
        case 2:
            return registrationBytes(static_cast<int32_t>(random()), String16(name));
        default:
            // Types 0 to 7 and announced lengths 0 to 15 against payloads of 0 to 12 bytes, so
            // headers and payloads often disagree.
            return frameBytes(static_cast<uint32_t>(random() % 8), randomBytes(random, 12),
                              static_cast<uint32_t>(below(random, 16)));
    }
}

// The transactions a client sends a service process: mostly to its object
// (7), now and then to one it does not have, now and then large.
Bytes serviceRequest(std::mt19937& random) {
    Parcel parcel;
    // The first three int32s follow the bystander's transaction layout, object, code and flags;
    // one request in five goes to object 8 instead of 7.
    parcel.writeInt32(random() % 5 == 0 ? 8 : 7);
    parcel.writeInt32(static_cast<int32_t>(random()));
    parcel.writeInt32(0);
    Bytes payload = parcelBytes(parcel);
    // One request in eight carries up to 6000 trailing bytes, large enough to reach the serving
    // limits; the header still announces the true size.
    append(payload, randomBytes(random, random() % 8 == 0 ? 6000 : 24));
    return frameBytes(6, payload, static_cast<uint32_t>(payload.size()));
}

TEST(ServingLoopFrames, RandomStepsLeaveOthersServedAndEveryFrameAnswered) {
    const struct {
        const char* side;
        Check check;
        Bytes (*request)(std::mt19937&);
    } sides[] = {{"manager", checkManagerFrames, managerRequest},
                 {"service", checkServiceFrames, serviceRequest}};
    for (const auto& side : sides) {
        SCOPED_TRACE(side.side);
        // Both sides run 300 inputs from the same seed; since their request generators draw
        // differently, the inputs still differ after the first request.
        expectKeptOnRandom(side.check, 8086, 300, [&side](std::mt19937& random, int) {
            Bytes input;
            // One to twelve steps on connections 0 to 3 with any of the eight actions, including
            // those that take no chunk.
            for (size_t steps = 1 + below(random, 12); steps > 0; --steps) {
                const unsigned connection = static_cast<unsigned>(below(random, 4));
                const Action action = static_cast<Action>(random() % 8);
                Bytes chunk;
                // One to four requests go into each chunk, so a single step can carry several
                // frames back to back.
                for (size_t requests = 1 + below(random, 4); requests > 0; --requests) {
                    append(chunk, side.request(random));
                }
                // A third of the chunks are damaged, breaking frame boundaries partway through a
                // step.
                if (random() % 3 == 0) chunk = damage(chunk, random);
                // appendStep drops the chunk of any action that sends nothing, so drawing it costs
                // only random numbers.
                appendStep(input, connection, action, chunk);
            }
            return input;
        });
    }
}

TEST(ServingLoopFrames, HostileSequencesLeaveOthersServed) {
    // Forty lookups, each announcing a fixed length of 12.
    Bytes lookUps;
    for (int i = 0; i < 40; ++i)
        append(lookUps, frameBytes(2, lookUpPayload(String16(u"demo")), 12));
    Bytes registrations;
    // Six registrations from one writer, two more than the manager's limit of four per peer.
    for (const char16_t* name : {u"a", u"b", u"c", u"d", u"e", u"demo"}) {
        append(registrations, registrationBytes(1, String16(name)));
    }
    // A header that announces the largest request payload, followed by only six bytes of it, so
    // the manager is left waiting on a partial frame.
    const Bytes halfFrame = frameBytes(2, {4, 0, 0, 0, 'd', 0}, kMaxManagerRequestPayload);
    struct Case {
        const char* what;
        std::vector<std::pair<unsigned, Action>> steps;
        Bytes chunk;
        Check check = checkManagerFrames;
    };
    // A transaction of `length` bytes to the service's object, whole.
    auto transaction = [](size_t length) {
        // Every payload byte is 3, except that the first little-endian int32 is set to 7, the
        // service's object.
        Bytes payload(kTransactionPrefixSize + length, 3);
        payload[0] = 7;
        payload[1] = payload[2] = payload[3] = 0;
        return frameBytes(6, payload, static_cast<uint32_t>(payload.size()));
    };
    const Bytes transactions = joinedFrames({transaction(40), transaction(40), transaction(40)});
    const Bytes bigTransaction = transaction(9000);
    // A case gives one chunk for all its steps, and its check when it is not the manager's.
    const Case cases[] = {
        // Found by the fuzzer: a manager's first turn read an event's key
        // through a misaligned reference.
        {"nothing at all", {}, {}},
        {"half a frame announcing the largest request, then silence",
         {{0, kSend}, {0, kCheck}, {1, kSend}, {1, kCheck}},
         halfFrame},
        {"lookups never read", {{0, kSend}, {0, kSend}, {1, kSend}, {0, kCheck}}, lookUps},
        {"registrations past the limit, then gone",
         {{0, kSend}, {1, kSend}, {0, kRead}, {0, kClose}, {1, kCheck}},
         registrations},
        {"lookups of a name whose host never reads",
         {{0, kSend}, {1, kSend}, {1, kSend}, {1, kSend}, {2, kCheck}},
         joinedFrames({registrationBytes(3, String16(u"a")),
                       frameBytes(2, lookUpPayload(String16(u"a")), 8),
                       frameBytes(2, lookUpPayload(String16(u"a")), 8)})},
        {"a descriptor with a whole frame", {{0, kSendDescriptor}, {0, kCheck}}, lookUps},
        {"shut down in the middle of a frame",
         {{0, kSend}, {0, kShutDown}, {0, kCheck}},
         Bytes(lookUps.begin(), lookUps.begin() + 30)},
        {"closed with replies unread", {{0, kSend}, {0, kClose}, {1, kSend}}, lookUps},
        {"transactions answered and read",
         {{0, kSend}, {0, kRead}, {0, kCheck}},
         transactions,
         checkServiceFrames},
        {"replies never read, from both connections of a user",
         {{0, kSend}, {2, kSend}, {0, kSend}, {2, kSend}, {1, kCheck}},
         transactions,
         checkServiceFrames},
        {"a frame past the user's quota, then silence",
         {{0, kSend}, {1, kCheck}, {2, kSend}, {3, kCheck}},
         Bytes(bigTransaction.begin(), bigTransaction.end() - 100),
         checkServiceFrames},
        {"a frame past the user's quota, finished",
         {{0, kSend}, {0, kRead}, {1, kCheck}},
         bigTransaction,
         checkServiceFrames},
        {"a descriptor with a whole frame",
         {{0, kSendDescriptor}, {1, kCheck}},
         transactions,
         checkServiceFrames},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes input;
        // Every step gets the case's whole chunk, so two kSend steps on one connection send it
        // twice; steps that send nothing add only their operation byte.
        for (const auto& [connection, action] : c.steps) {
            appendStep(input, connection, action, c.chunk);
        }
        expectKept(c.check, input);
    }
}

// --- Argument words --------------------------------------------------------

// Words joined with NUL between them, as the argument check reads them.
Bytes argumentInput(const std::vector<std::string>& words) {
    // NULs go only between words, so {"i32", "5"} becomes i 3 2 NUL 5. An empty list and a list
    // holding one empty word both give empty input.
    Bytes input;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) input.push_back(0);
        input.insert(input.end(), words[i].begin(), words[i].end());
    }
    return input;
}

TEST(ArgumentWords, RandomWordsReadBackAsTheySay) {
    // Words for several argument kinds, mixed with numbers one past the int32 range, padded or
    // trailing text, bare keys without '=', and bytes outside ASCII.
    static const char* const kWords[] = {
        "i32",       "s16",         "null",       "intent",
        "42",        "-2147483649", "  +7x",      "",
        "=",         "action=a.b",  "data",       "launchFlags=0x10",
        "type==t=u", "component=c", "categories", "\xc3\xa9\xff",
        "i33",       "launchFlags"};
    expectKeptOnRandom(checkArgumentEncoding, 1979, 3000, [](std::mt19937& random, int i) {
        // Zero to nine words, so an empty argument list is drawn too.
        std::vector<std::string> words(below(random, 10));
        for (std::string& word : words) word = kWords[below(random, std::size(kWords))];
        const Bytes input = argumentInput(words);
        // Every fourth input is damaged, which can split words, join them or cut them short.
        return i % 4 == 3 ? damage(input, random) : input;
    });
}

TEST(ArgumentWords, EdgeWordsReadBackAsTheySay) {
    // The edges include a value one past INT32_MAX, a 300-byte string, keys repeated or left
    // without a value, and words after an unknown one.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"i32"},
        {"s16"},
        {"i32", "1", "s16"},
        {"intent"},
        {"intent", "action=x", "=", "i32", "5"},
        {"intent", "i32", "5"},
        {"null", "null", "bogus", "i32", "1"},
        {"s16", std::string(300, 'x'), "s16", ""},
        {"intent", "launchFlags", "launchFlags=99999999999", "action", "action=y"},
        {"intent", "action=a", "data=d", "type=t", "component=c", "launchFlags=-7"},
        {"i32", "2147483648", "i32", " -12x", "i32", "x"},
    };
    for (const auto& words : cases) expectKept(checkArgumentEncoding, argumentInput(words));
}

// --- Checked-in inputs ----------------------------------------------------

std::vector<std::string> filesIn(const std::string& directory) {
    // A directory that cannot be opened yields an empty list, which the calling test reports as a
    // failure.
    std::vector<std::string> paths;
    if (DIR* listing = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            // Skipping names that begin with '.' leaves out "." and ".." as well as hidden files.
            if (entry->d_name[0] != '.') paths.push_back(directory + "/" + entry->d_name);
        }
        ::closedir(listing);
    }
    return paths;
}

// The seeds of every fuzz target, and the inputs its findings left there,
// kept as they are: each must keep its target's invariants.
TEST(CheckedInInputs, EveryInputKeepsItsTargetsInvariants) {
    struct Target {
        const char* name;
        Check check;
    };
    const Target targets[] = {
        {"parcel", checkParcelReads},    {"string16", checkString16Decoding},
        {"frame", checkFrameStream},     {"manager", checkManagerFrames},
        {"service", checkServiceFrames}, {"arguments", checkArgumentEncoding}};
    for (const Target& target : targets) {
        // Each target's inputs sit in a directory named after it under the corpus root.
        const std::vector<std::string> paths =
            filesIn(std::string(PARCALL_FUZZ_CORPUS) + "/" + target.name);
        // A target left with no inputs fails, so a missing or emptied directory cannot pass
        // unnoticed.
        EXPECT_FALSE(paths.empty()) << "no inputs for " << target.name;
        for (const std::string& path : paths) {
            std::ifstream file(path, std::ios::binary);
            // The whole file becomes one input; a file that cannot be opened reads as empty input.
            const Bytes input{std::istreambuf_iterator<char>(file), {}};
            // A failure names the file, which can be replayed as it stands.
            EXPECT_EQ(target.check(input.data(), input.size()), "") << path;
        }
    }
}

}  // namespace
}  // namespace parcall::fuzz
