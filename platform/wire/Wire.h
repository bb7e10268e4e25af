// SPDX-License-Identifier: Apache-2.0
// The frames that travel between processes; docs/wire-format.md is their
// full description.
//
// Every connection is a Unix stream socket carrying frames: a header of two
// little-endian uint32 (type, payload length) and the payload. Payloads are
// parcels (platform/Parcel.h). A descriptor that a frame hands over travels
// as SCM_RIGHTS ancillary data with the frame's first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace parcall {

enum class FrameType : uint32_t {
    // Answer to any request: int32 status, then the request's result.
    Reply = 1,
    // To the manager: String16 name, then optionally int32 count and that
    // many int64 host ids: the service processes this client already has a
    // connection to. Reply: status; on 0, int64 host id of the object's
    // process and int32 object id, with a new connection to that process
    // attached unless the client named its host.
    LookUp = 2,
    // To the manager: empty. Reply: status, int32 count, then for each name
    // in order: String16 name, int64 host id, int32 object id.
    Enumerate = 3,
    // To the manager: int32 object id, String16 name. Reply: status.
    Register = 4,
    // From the manager to a service process: uint32 uid and int32 pid of
    // the client, with the service's end of a new connection to it
    // attached. Not answered.
    Connect = 5,
    // To a service process: int32 object id, uint32 code, uint32 flags, the
    // request's bytes. Reply: status, the reply's bytes.
    Transaction = 6,
    // From the manager, first on a connection from a user other than its
    // own: int32 status, 0 when it serves that user, STATUS_NOT_PERMITTED
    // when it does not (it then closes the connection). Not answered.
    Admission = 7,
};

constexpr size_t kFrameHeaderSize = 8;
// The largest payload a peer may send, and so the largest parcel that can
// travel, less the few words of the frame's own fields.
constexpr size_t kMaxFramePayload = size_t{1} << 20;
// Requests to the manager are small: a name and a few numbers. A peer that
// announces more is not speaking the protocol.
constexpr size_t kMaxManagerRequestPayload = 4096;
// Object id, code and flags words in front of a request; the status word in
// front of a reply.
constexpr size_t kTransactionPrefixSize = 12;
constexpr size_t kReplyPrefixSize = 4;

// How many host ids a lookup may name: a client keeps at most this many
// connections to service processes for later lookups.
constexpr size_t kMaxHeldConnections = 16;

// Longest service name, in UTF-16 code units.
constexpr size_t kMaxServiceNameUnits = 255;

// Whether a name is short enough and free of control characters, which
// could forge lines of a listing or reach a terminal as escape sequences.
// Nothing else can ever be registered, so nothing else is ever found. (The
// empty name is refused too, by the registry alone.)
inline bool isWithinNameRules(std::u16string_view units) {
    if (units.size() > kMaxServiceNameUnits) return false;
    for (char16_t unit : units) {
        if (unit < 0x20 || unit == 0x7F) return false;
    }
    return true;
}

// A little-endian uint32 from the wire, at any alignment.
inline uint32_t loadWireWord(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

inline void encodeFrameHeader(uint8_t* out, FrameType type, uint32_t payloadLength) {
    const uint32_t words[2] = {static_cast<uint32_t>(type), payloadLength};
    for (int w = 0; w < 2; ++w) {
        for (int b = 0; b < 4; ++b) out[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
    }
}

}  // namespace parcall

// Frame fields other than parcel contents are copied in host order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is little-endian");
