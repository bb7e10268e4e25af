// The bytes that travel, built by hand for tests that speak the protocol
// themselves: a frame (docs/wire-format.md), a parcel's bytes, and the
// payload of a lookup.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/Parcel.h"
#include "platform/Wire.h"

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

// A well-formed frame carrying `payload`.
inline std::vector<uint8_t> frameBytes(parcall::FrameType type, const parcall::Parcel& payload) {
    return frameBytes(static_cast<uint32_t>(type), parcelBytes(payload),
                      static_cast<uint32_t>(payload.dataSize()));
}

// A lookup's payload that names no held connections: the name alone.
inline std::vector<uint8_t> lookUpPayload(const parcall::String16& name) {
    parcall::Parcel parcel;
    parcel.writeString16(name);
    return parcelBytes(parcel);
}

}  // namespace testsupport
