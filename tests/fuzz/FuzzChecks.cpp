// SPDX-License-Identifier: Apache-2.0
// The invariants of FuzzChecks.h. What each parser should make of the bytes
// is worked out here from the wire layout alone, never by asking the parser,
// so that the two can disagree.
#include "FuzzChecks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "PrintedText.h"
#include "platform/Parcel.h"
#include "platform/String16.h"
#include "platform/wire/Connection.h"
#include "platform/wire/Wire.h"

namespace parcall::fuzz {

// Formats printf-style into a 256-byte buffer, so a longer message is cut to 255 characters rather
// than growing; every check reports its failure through it.
std::string describe(const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

namespace {

// Reads four bytes as a little-endian word whatever the host order, e.g. 01 00 00 80 gives
// 0x80000001; the caller must make sure four bytes remain.
uint32_t wordAt(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// --- Parcels ---------------------------------------------------------------

// What the bytes hold for a String16 read at `position`.
struct StringAt {
    // True when the count, and for a present string all its units, lie within the bytes; a count
    // of -1 also fits.
    bool fits = false;
    bool absent = false;  // the count -1, which a nullable read tells apart
    std::u16string units;
    size_t next = 0;  // the position after the read, whether it fits or not
};

// Models a String16 read with no parser involved; every failed case keeps fits false and next at
// size, so a failed read is expected to use up the rest of the parcel.
StringAt stringAt(const uint8_t* bytes, size_t size, size_t position) {
    StringAt result;
    result.next = size;
    // Needs position <= size, which the callers keep, or the unsigned difference would wrap and
    // pass.
    if (size - position < 4) return result;
    const int32_t count = static_cast<int32_t>(wordAt(bytes + position));
    const size_t after = position + 4;
    if (count == -1) {
        result.fits = true;
        result.absent = true;
        result.next = after;
        return result;
    }
    // The unit bytes are counted in 64 bits so that a count near INT32_MAX cannot wrap a 32-bit
    // size_t; e.g. a count of 3 needs 6 bytes after the count word.
    if (count < 0 || uint64_t{2} * static_cast<uint32_t>(count) > size - after) return result;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* unit = bytes + after + 2 * static_cast<size_t>(i);
        result.units.push_back(static_cast<char16_t>(unit[0] | unit[1] << 8));
    }
    result.fits = true;
    // The padding after the last value may be missing; it is not required.
    const size_t padded = (2 * static_cast<size_t>(count) + 3) & ~size_t{3};
    // Padding rounds 2*count up to a multiple of four and is clamped to the end, e.g. count 3 at
    // position 0 in 10 bytes: after 4, padded 8, next min(12, 10) = 10.
    result.next = std::min(after + padded, size);
    return result;
}

// A descriptor to compare the next token with: none, a fixed one, the one
// that is there, or one that differs from it in its last unit.
String16 descriptorFor(unsigned choice, const StringAt& there) {
    // The low two bits of the operation's argument pick the case; case 2 falls back to the fixed
    // name when no whole string is there.
    switch (choice % 4) {
        case 0:
            return String16();
        case 1:
            return String16(u"a.B");
        case 2:
            return there.fits ? String16(there.units) : String16(u"a.B");
        // Flipping the lowest bit of the last unit gives a descriptor one unit off, e.g. "a.B"
        // becomes "a.C"; an empty string becomes "x" instead.
        default: {
            std::u16string nearMiss = there.units;
            if (nearMiss.empty()) {
                nearMiss.push_back(u'x');
            } else {
                nearMiss.back() = static_cast<char16_t>(nearMiss.back() ^ 1);
            }
            return String16(nearMiss);
        }
    }
}

// Indexed by the top three bits of the control byte, so it needs exactly eight entries; two of
// them are STATUS_OK.
constexpr Status kTransactionErrors[8] = {
    STATUS_OK,          STATUS_OK,        STATUS_PEER_GONE, STATUS_TIMED_OUT,
    STATUS_BAD_MESSAGE, -12345 /* own */, INT32_MIN,        INT32_MAX,
};

// --- UTF-8 and UTF-16 ------------------------------------------------------

bool isHighSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Strict UTF-8 by the bit patterns: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    // Walks one sequence at a time; the lead byte's pattern fixes the length, its payload bits and
    // the smallest code point that length may carry.
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = static_cast<uint8_t>(text[i]);
        size_t length;
        char32_t codePoint;
        char32_t smallest;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            // The smallest value rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
            length = 2, codePoint = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, codePoint = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, codePoint = lead & 0x07, smallest = 0x10000;
        } else {
            // A continuation byte 10xxxxxx or a byte of F8 and above cannot lead a sequence.
            return false;
        }
        // A sequence cut off by the end of the text is invalid.
        if (text.size() - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const uint8_t next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            codePoint = codePoint << 6 | (next & 0x3F);
        }
        if (codePoint < smallest || codePoint > 0x10FFFF) return false;
        // Encoded surrogates are refused, e.g. ED A0 80 decodes to 0xD800.
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
        i += length;
    }
    return true;
}

// Valid UTF-16 (checked by the caller) as UTF-8.
std::string encodeUtf8(std::u16string_view units) {
    // Reads the unit after each high surrogate as its pair, so the input must have no unpaired
    // surrogates; checkString16Decoding tests that before calling it.
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t codePoint = units[i];
        if (isHighSurrogate(codePoint)) {
            // E.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        out += utf8Of(codePoint);
    }
    return out;
}

// --- Frames ----------------------------------------------------------------

size_t chunkSizeFrom(uint8_t byte) {
    // A set high bit gives large chunks, (byte & 0x7F) * 512 + 1, e.g. 0xFF gives 65025; otherwise
    // 1 to 128. Never zero, so each send asks for at least one byte.
    return (byte & 0x80) != 0 ? (byte & 0x7Fu) * 512 + 1 : byte + 1u;
}

// One of the four outcomes, not some other value in the enum's storage.
bool isOutcome(Progress progress) {
    // The switch has no default, so any value stored outside the four enumerators reaches the
    // false return.
    switch (progress) {
        case Progress::Done:
        case Progress::Pending:
        case Progress::Closed:
        case Progress::Violation:
            return true;
    }
    return false;
}

// Drives the reading end of one socket pair and compares every frame taken
// with the stream's own parting.
class FrameReader {
  public:
    // Keeps a pointer into the caller's buffer to compare payloads, so the stream must outlive the
    // reader; expected comes from partFrames over the same bytes.
    FrameReader(UniqueFd socket, const uint8_t* stream, std::vector<FrameExtent> expected)
        : connection_(std::move(socket), false), stream_(stream), expected_(std::move(expected)) {}

    bool closed() const { return closed_; }
    bool violated() const { return violated_; }
    size_t taken() const { return taken_; }

    // Reads all that has arrived and takes every whole frame.
    std::string pump() {
        // Done means more may be readable, so it loops; Pending returns after taking frames;
        // Closed sets closed_ and ends the loop; after a refused frame nothing more is read.
        while (!closed_ && !violated_) {
            const Progress read = connection_.receiveAvailable();
            if (!isOutcome(read)) {
                return describe("receiveAvailable gave %d", static_cast<int>(read));
            }
            if (read == Progress::Violation) {
                return describe("receiveAvailable refused plain bytes: %s",
                                connection_.violation());
            }
            std::string failure = takeFrames();
            // A failure from takeFrames wins over whatever receiveAvailable reported.
            if (!failure.empty() || read == Progress::Pending) return failure;
            closed_ = read == Progress::Closed;
        }
        return {};
    }

  private:
    // Takes frames until none is whole, matching each in order with the next extent partFrames
    // found.
    std::string takeFrames() {
        for (;;) {
            Frame frame;
            const Progress taken = connection_.takeFrame(&frame);
            switch (taken) {
                case Progress::Pending:
                    return {};
                case Progress::Violation:
                    // Every refusal must carry a non-empty reason.
                    if (std::strlen(connection_.violation()) == 0) {
                        return "a violation without a reason";
                    }
                    // Refused for good: asking again gives the same answer.
                    if (connection_.takeFrame(&frame) != Progress::Violation) {
                        return "a refused header was accepted on the second try";
                    }
                    violated_ = true;
                    return {};
                case Progress::Done:
                    break;
                default:
                    // Closed, or none of the four: taking never reads the socket.
                    return describe("takeFrame gave %d", static_cast<int>(taken));
            }
            if (frame.payload.size() > kMaxFramePayload) {
                return describe("took a payload of %zu bytes", frame.payload.size());
            }
            // More frames than the stream's own parting holds.
            if (taken_ == expected_.size()) return "took a frame the stream does not hold";
            const FrameExtent& want = expected_[taken_++];
            if (static_cast<uint32_t>(frame.type) != want.type) {
                return describe("frame %zu: type %u, the stream says %u", taken_ - 1,
                                static_cast<unsigned>(frame.type), want.type);
            }
            // memcmp is skipped for empty payloads, whose data pointers may be null.
            if (frame.payload.size() != want.length ||
                (want.length > 0 &&
                 std::memcmp(frame.payload.data(), stream_ + want.offset, want.length) != 0)) {
                return describe("frame %zu: payload of %zu bytes differs from the stream's %zu",
                                taken_ - 1, frame.payload.size(), want.length);
            }
        }
    }

    // Built from the socket and owns it.
    Connection connection_;
    const uint8_t* stream_;
    std::vector<FrameExtent> expected_;
    // Counts matched frames and indexes the next expected extent.
    size_t taken_ = 0;
    bool closed_ = false;
    // Set once a refusal proved lasting; stops pump and the writer's loop.
    bool violated_ = false;
};

}  // namespace

// Example: 0xE9 has one continuation; the lead is (0xFF << 6 | 0xE9 >> 6) cut to eight bits, 0xC3,
// then 0x80 | 0x29 = 0xA9.
std::string utf8Of(char32_t codePoint) {
    if (codePoint < 0x80) return std::string(1, static_cast<char>(codePoint));
    // A lead byte with as many high one bits as the sequence has bytes, then
    // continuation bytes 10xxxxxx of six bits each.
    const int continuations = codePoint < 0x800 ? 1 : codePoint < 0x10000 ? 2 : 3;
    // The shift leaves ones above bit 7, which the cast to char drops.
    std::string out(
        1, static_cast<char>(0xFF << (7 - continuations) | codePoint >> (6 * continuations)));
    for (int k = continuations - 1; k >= 0; --k) {
        out.push_back(static_cast<char>(0x80 | (codePoint >> (6 * k) & 0x3F)));
    }
    return out;
}

// Each frame is a header of kFrameHeaderSize bytes, type word first and length word at offset 4,
// then the payload; extents record the payload's offset. Parting stops at an incomplete frame or a
// length over maxPayload.
std::vector<FrameExtent> partFrames(const uint8_t* stream, size_t size, size_t maxPayload,
                                    bool* oversized) {
    std::vector<FrameExtent> frames;
    *oversized = false;
    size_t at = 0;
    while (size - at >= kFrameHeaderSize) {
        const uint32_t length = wordAt(stream + at + 4);
        // Checked before completeness, so a header over the limit counts even when its payload
        // never arrives.
        if (length > maxPayload) {
            *oversized = true;
            break;
        }
        if (size - at - kFrameHeaderSize < length) break;
        frames.push_back({wordAt(stream + at), at + kFrameHeaderSize, length});
        at += kFrameHeaderSize + length;
    }
    return frames;
}

// Byte 0 gives the operation count in its low five bits (capped by the bytes left) and the
// transaction error in its top three; the operation bytes follow, then the parcel bytes. Each
// operation's low two bits pick the read and its upper six bits are its argument, e.g. 0x05 is a
// nullable string read.
std::string checkParcelReads(const uint8_t* data, size_t size) {
    if (size == 0) return {};
    const uint8_t control = data[0];
    const size_t operationCount = std::min<size_t>(control & 0x1F, size - 1);
    const uint8_t* operations = data + 1;
    const uint8_t* bytes = data + 1 + operationCount;
    const size_t length = size - 1 - operationCount;

    Parcel parcel;
    parcel.setData(bytes, length);
    // None of the expectations below change with this error, so reads must behave alike whichever
    // one is set.
    parcel.setTransactionError(kTransactionErrors[control >> 5]);
    size_t position = 0;
    bool malformed = false;
    for (size_t i = 0; i < operationCount; ++i) {
        const unsigned argument = operations[i] >> 2;
        const StringAt there = stringAt(bytes, length, position);
        switch (operations[i] & 3) {
            case 0: {
                const bool fits = length - position >= 4;
                // A short read is expected to give 0, move to the end and mark the parcel
                // malformed for good.
                const int32_t expected = fits ? static_cast<int32_t>(wordAt(bytes + position)) : 0;
                const int32_t value = parcel.readInt32();
                if (value != expected) {
                    return describe("operation %zu: readInt32 gave %d at %zu, not %d", i, value,
                                    position, expected);
                }
                position = fits ? position + 4 : length;
                malformed = malformed || !fits;
                break;
            }
            case 1: {
                // An odd argument reads the string as one that may be absent.
                const bool nullable = argument % 2 == 1;
                const std::optional<String16> text =
                    nullable ? parcel.readNullableString16() : parcel.readString16();
                // A plain read of count -1 fits and is expected to give an empty string; only
                // nullable reads report absence.
                if (nullable && !text.has_value() != there.absent) {
                    return describe("operation %zu: readNullableString16 at %zu %s absent", i,
                                    position, there.absent ? "was not" : "was");
                }
                if (text && text->view() != there.units) {
                    return describe("operation %zu: a string read at %zu gave %zu units, not %zu",
                                    i, position, text->size(), there.units.size());
                }
                position = there.next;
                malformed = malformed || !there.fits;
                break;
            }
            case 2: {
                // An absent string fits with no units, so it is expected to match the empty
                // descriptor of case 0.
                const String16 descriptor = descriptorFor(argument, there);
                const bool expected = there.fits && there.units == descriptor.view();
                if (parcel.checkInterfaceToken(descriptor) != expected) {
                    return describe("operation %zu: checkInterfaceToken at %zu said %s", i,
                                    position, expected ? "no" : "yes");
                }
                position = there.next;
                malformed = malformed || !there.fits;
                break;
            }
            default: {
                // Argument 63 seeks to SIZE_MAX, 62 to the exact end, others to argument * 3, e.g.
                // 5 goes to 15; any seek past the end is expected to stop there without marking
                // the parcel malformed.
                const size_t target = argument == 63   ? SIZE_MAX
                                      : argument == 62 ? length
                                                       : argument * size_t{3};
                parcel.setDataPosition(target);
                position = std::min(target, length);
                break;
            }
        }
        // After every operation the position stays within the data, agrees with the model and with
        // dataAvail, and malformed stays set once set.
        if (parcel.dataPosition() > parcel.dataSize()) {
            return describe("operation %zu: position %zu past the size %zu", i,
                            parcel.dataPosition(), parcel.dataSize());
        }
        if (parcel.dataPosition() != position || parcel.dataAvail() != length - position) {
            return describe("operation %zu: position %zu (%zu left), expected %zu", i,
                            parcel.dataPosition(), parcel.dataAvail(), position);
        }
        if (parcel.isMalformed() != malformed) {
            return describe("operation %zu: isMalformed() is %d after %s read", i,
                            parcel.isMalformed(), malformed ? "a failed" : "only whole");
        }
    }
    // Reads must leave the bytes untouched.
    if (parcel.dataSize() != length ||
        (length > 0 && std::memcmp(parcel.data(), bytes, length) != 0)) {
        return "reading changed the parcel's bytes";
    }

    // Kept whole, every byte of it read, so that the sanitizers see any
    // overread.
    const std::string printed = testsupport::printOf(parcel);
    // One printed row per 16 bytes, e.g. 17 bytes give 2 rows and none give none.
    const size_t rows = (length + 15) / 16;
    const size_t newlines = static_cast<size_t>(std::count(printed.begin(), printed.end(), '\n'));
    if (newlines != rows || printed.compare(0, 7, "Parcel(") != 0) {
        return describe("print() wrote %zu rows for %zu bytes", newlines, length);
    }

    // From the bytes it owns this time, the other way in.
    parcel.setData(std::vector<uint8_t>(bytes, bytes + length));
    // Setting data again must clear the malformed mark and rewind to 0.
    if (parcel.isMalformed() || parcel.dataPosition() != 0) {
        return "setData did not start the parcel afresh";
    }
    return {};
}

// Only bytes up to the first NUL are decoded, since String16 is built from a C string.
std::string checkString16Decoding(const uint8_t* data, size_t size) {
    const std::string input(data, std::find(data, data + size, 0));
    const String16 text(input.c_str());
    const std::u16string_view units = text.view();
    // Valid UTF-8 needs at least one byte per UTF-16 unit, e.g. F0 9F 98 80 gives two units.
    if (units.size() > input.size()) {
        return describe("%zu bytes became %zu units", input.size(), units.size());
    }
    for (size_t i = 0; i < units.size(); ++i) {
        if (isHighSurrogate(units[i]) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            ++i;
        } else if (isHighSurrogate(units[i]) || isLowSurrogate(units[i])) {
            return describe("unpaired surrogate %04x at unit %zu", unsigned(units[i]), i);
        }
    }
    const bool ascii =
        std::all_of(input.begin(), input.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii && !std::equal(units.begin(), units.end(), input.begin(), input.end())) {
        return "ASCII did not map one to one";
    }
    const std::string encoded = encodeUtf8(units);
    if (isValidUtf8(input)) {
        if (encoded != input) return "valid UTF-8 did not survive decoding and encoding again";
    } else if (units.find(u'\xFFFD') == std::u16string_view::npos) {
        return "invalid UTF-8 decoded without a replacement character";
    }
    // Decoding the re-encoded text must give the same units back.
    if (String16(encoded.c_str()).view() != units) {
        return "decoding the re-encoded text changed it";
    }
    return {};
}

// Byte 0's low three bits count the chunk-size bytes that follow (capped by the bytes left); the
// rest is the stream, sent through a socket pair in chunks that cycle through those sizes while
// the reader is pumped.
std::string checkFrameStream(const uint8_t* data, size_t size) {
    if (size == 0) return {};
    const size_t sizeCount = std::min<size_t>(data[0] & 7, size - 1);
    const uint8_t* stream = data + 1 + sizeCount;
    const size_t length = size - 1 - sizeCount;
    std::vector<size_t> chunkSizes;
    for (size_t i = 0; i < sizeCount; ++i) chunkSizes.push_back(chunkSizeFrom(data[1 + i]));
    // With no sizes given, the whole stream goes in one send.
    if (chunkSizes.empty()) chunkSizes.push_back(std::max<size_t>(length, 1));

    bool oversized;
    std::vector<FrameExtent> expected = partFrames(stream, length, kMaxFramePayload, &oversized);
    // Saved before the extents are moved into the reader.
    const size_t expectedCount = expected.size();

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return describe("no socket pair: %s", std::strerror(errno));
    }
    // Write end; the reader owns the other.
    UniqueFd writer(ends[0]);
    FrameReader reader(UniqueFd(ends[1]), stream, std::move(expected));
    ::fcntl(writer.get(), F_SETFL, ::fcntl(writer.get(), F_GETFL) | O_NONBLOCK);

    // Whatever the writer manages to send is readable at once on the other
    // end, so pumping after every chunk never waits and never stalls.
    size_t written = 0;
    for (size_t chunk = 0; written < length && !reader.violated(); ++chunk) {
        // E.g. sizes {3, 1} over 10 bytes send 3, 1, 3, 1 and then 2, when each send takes all it
        // is given.
        const size_t want = std::min(chunkSizes[chunk % chunkSizes.size()], length - written);
        const ssize_t sent = ::send(writer.get(), stream + written, want, MSG_NOSIGNAL);
        // A send of nothing, or one stopped by EAGAIN or EINTR, tries again on the next pass once
        // pumping has drained the socket.
        if (sent > 0) {
            written += static_cast<size_t>(sent);
        } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            return describe("writing the stream failed: %s", std::strerror(errno));
        }
        std::string failure = reader.pump();
        if (!failure.empty()) return failure;
    }
    // After a refusal the reader has stopped, so the close is neither sent nor awaited.
    if (!reader.violated()) {
        ::shutdown(writer.get(), SHUT_WR);
        std::string failure = reader.pump();
        if (!failure.empty()) return failure;
        // Shutting the write side must surface as Closed on the reading end.
        if (!reader.closed()) return "the writer's close was not seen";
    }
    // A refusal must happen exactly when partFrames hit a length over kMaxFramePayload.
    if (reader.violated() != oversized) {
        return oversized ? "a header over the limit was not refused"
                         : "a stream within the limit was refused";
    }
    // Every whole frame before the end or the refused header must have been taken.
    if (reader.taken() != expectedCount) {
        return describe("took %zu of the stream's %zu whole frames", reader.taken(), expectedCount);
    }
    return {};
}

}  // namespace parcall::fuzz
