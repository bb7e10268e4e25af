// SPDX-License-Identifier: Apache-2.0
// Bytes as hex, the form svcdemo logs requests in and the form a failing
// test shows its input in: lower case, two digits a byte, no separators.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Parcel.h"

namespace testsupport {

inline std::string hexOf(const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < count; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0xF];
    }
    return hex;
}

inline std::string hexOf(const std::vector<uint8_t>& bytes) {
    return hexOf(bytes.data(), bytes.size());
}

inline std::string hexOf(const parcall::Parcel& parcel) {
    return hexOf(parcel.data(), parcel.dataSize());
}

// Expected hex may be spaced by value for reading; the spaces are dropped.
inline std::string unspaced(std::string hex) {
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
}

}  // namespace testsupport
