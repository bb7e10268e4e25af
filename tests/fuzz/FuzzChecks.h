// SPDX-License-Identifier: Apache-2.0
// The invariants the parsers of outside bytes must keep, whatever the bytes:
// shared by the libFuzzer targets and by the deterministic robustness tests,
// so that a crash input found by one can be replayed by the other.
//
// Each check drives one parser with the bytes and returns an empty string
// when everything held, or a description of the first thing that did not.
// The only outcomes a parser may have are "parsed" and "rejected as
// malformed"; memory errors are left for the sanitizers to catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace parcall::fuzz {

// Input layout: byte 0 holds the number of operations (bits 0-4) and picks a
// transaction status (bits 5-7); that many operation bytes follow, and the
// rest becomes the parcel's data. An operation byte's low two bits choose
// readInt32, readString16 (readNullableString16 for an odd argument),
// checkInterfaceToken or setDataPosition, and its upper six bits the
// argument. Every read is compared with what the bytes say: a value that
// fits is returned and the position moves past it, an absent string read as
// absent only by the nullable read; one that does not fit yields 0 or an
// empty string, moves to the end and marks the parcel malformed, which stays
// until new data is set. print() always writes one row per 16 bytes.
std::string checkParcelReads(const uint8_t* data, size_t size);

// The bytes up to the first NUL decoded as UTF-8: the result is valid
// UTF-16, has no more units than there were bytes, maps ASCII one to one,
// gives back the same bytes when encoded again if they were valid UTF-8 (and
// contains a U+FFFD if they were not), and decodes to itself once encoded.
std::string checkString16Decoding(const uint8_t* data, size_t size);

// Input layout: byte 0's low three bits say how many chunk-size bytes follow
// (none: one chunk of everything); the rest is the byte stream, written into
// one end of a socket pair in chunks of those sizes, in turn. A size byte b
// below 0x80 means b + 1 bytes, from 0x80 on (b - 0x80) * 512 + 1. A Connection
// that takes no descriptors reads the other end. Each frame taken must be
// exactly the next frame of the stream, a header announcing more than the
// payload limit must end in a violation, and once the writer closes, every
// whole frame before the end must have been taken.
std::string checkFrameStream(const uint8_t* data, size_t size);

// A service manager in this process with a service registered, a
// well-behaved client connected, and up to four more connections driven by
// the input. Input layout: a sequence of steps, each an operation byte whose
// low two bits pick a connection and whose next three bits an action (0-2
// send a chunk, 3 sends one with a descriptor attached, 4 reads the
// replies, 5 closes, 6 checks the others, 7 shuts down the writing side);
// a sending step's next byte is the chunk's length less one, and the chunk
// follows. After every step the manager serves until it is idle, which must
// come within a bounded number of turns, and the service's host still has
// its connection. At every check and at the end the client looks the
// service up and finds it listed. At the end, once the connections stopped
// in the middle of a frame have shut down their writing side and all have
// read what came, every connection that broke no rule has one reply for
// each whole frame it sent.
std::string checkManagerFrames(const uint8_t* data, size_t size);

// The same steps against a service process's host in this process, the
// check playing its manager: it hands over a well-behaved client of one
// user and the four connections, two each of two other users, with quotas
// small enough that short inputs hold those users back. After every step
// the host keeps its manager link; at every check and at the end the client's
// transaction comes back as it went; at the end every frame is answered as
// for the manager.
std::string checkServiceFrames(const uint8_t* data, size_t size);

// The argument words of a call, the input's bytes split at each NUL, as the
// tool encodes them: the request is byte for byte the one the word rules of
// parcall(1) make (worked out by the check on its own), reading stops where
// they say, and the word that was bad or lacked its value is returned, with
// its fault, exactly when there is one.
std::string checkArgumentEncoding(const uint8_t* data, size_t size);

// A code point (at most U+10FFFF, no surrogate) as UTF-8: how the UTF-8
// check writes text back, and how the tests make valid text.
std::string utf8Of(char32_t codePoint);

// A check's description of what did not hold, formatted as by printf.
__attribute__((format(printf, 1, 2))) std::string describe(const char* format, ...);

// A whole frame in a byte stream: its type and where its payload lies.
struct FrameExtent {
    uint32_t type;
    size_t offset;
    size_t length;
};

// The whole frames at the start of `stream`, as the receiver must part them:
// up to the first header that announces more than `maxPayload` (which sets
// `oversized`) or the first frame that is not all there.
std::vector<FrameExtent> partFrames(const uint8_t* stream, size_t size, size_t maxPayload,
                                    bool* oversized);

}  // namespace parcall::fuzz
