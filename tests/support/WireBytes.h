// SPDX-License-Identifier: Apache-2.0
// The bytes that travel, made and read by hand for tests that speak the
// protocol themselves (docs/wire-format.md): a frame, a parcel's bytes and a
// parcel of bytes, a registration, a lookup's payload; a reply's status, its values, the
// names of a listing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "platform/Parcel.h"
#include "platform/wire/Connection.h"
#include "platform/wire/Wire.h"

namespace testsupport {

// A frame of `type` whose header announces `announcedLength`, whatever the
// payload's own length: a test may make the two disagree.
inline std::vector<uint8_t> frameBytes(uint32_t type, const std::vector<uint8_t>& payload,
                                       uint32_t announcedLength) {
    // Sized once and filled in place: GCC 12 misreads an insert after the
    // header as writing out of bounds.
    std::vector<uint8_t> bytes(parcall::kFrameHeaderSize + payload.size());
    parcall::encodeFrameHeader(bytes.data(), static_cast<parcall::FrameType>(type),
                               announcedLength);
    std::copy(payload.begin(), payload.end(), bytes.begin() + parcall::kFrameHeaderSize);
    return bytes;
}

inline std::vector<uint8_t> parcelBytes(const parcall::Parcel& parcel) {
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

inline parcall::Parcel parcelOf(const std::vector<uint8_t>& bytes) {
    parcall::Parcel parcel;
    parcel.setData(bytes.data(), bytes.size());
    return parcel;
}

// A well-formed frame carrying `payload`.
inline std::vector<uint8_t> frameBytes(parcall::FrameType type, const parcall::Parcel& payload) {
    return frameBytes(static_cast<uint32_t>(type), parcelBytes(payload),
                      static_cast<uint32_t>(payload.dataSize()));
}

// A registration of object `objectId` under `name`.
inline std::vector<uint8_t> registrationBytes(int32_t objectId, const parcall::String16& name) {
    parcall::Parcel parcel;
    parcel.writeInt32(objectId);
    parcel.writeString16(name);
    return frameBytes(parcall::FrameType::Register, parcel);
}

// A lookup's payload that names no held connections: the name alone.
inline std::vector<uint8_t> lookUpPayload(const parcall::String16& name) {
    parcall::Parcel parcel;
    parcel.writeString16(name);
    return parcelBytes(parcel);
}

// The status a reply starts with; STATUS_BAD_MESSAGE for a frame that is no
// reply or too short to be one.
inline parcall::Status replyStatus(const parcall::Frame& reply) {
    if (reply.type != parcall::FrameType::Reply ||
        reply.payload.size() < parcall::kReplyPrefixSize) {
        return parcall::STATUS_BAD_MESSAGE;
    }
    return static_cast<parcall::Status>(parcall::loadWireWord(reply.payload.data()));
}

// A reply's values after its status.
inline parcall::Parcel replyValues(const parcall::Frame& reply) {
    parcall::Parcel values;
    if (reply.payload.size() >= parcall::kReplyPrefixSize) {
        values.setData(reply.payload.data() + parcall::kReplyPrefixSize,
                       reply.payload.size() - parcall::kReplyPrefixSize);
    }
    return values;
}

// The names a listing's reply holds; false when they do not parse.
inline bool listedNames(const parcall::Frame& reply, std::set<parcall::String16>* names) {
    const parcall::Parcel listing = replyValues(reply);
    const int32_t count = listing.readInt32();
    for (int32_t i = 0; i < count && !listing.isMalformed(); ++i) {
        names->insert(listing.readString16());
        listing.readInt64();  // the object's process
        listing.readInt32();  // and its number there
    }
    return count >= 0 && !listing.isMalformed() && listing.dataAvail() == 0;
}

}  // namespace testsupport
