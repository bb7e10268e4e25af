// SPDX-License-Identifier: Apache-2.0
// Status: the outcome of a platform operation, 0 for success.
//
// Failures a caller must expect (a dead object, a refused registration, a
// malformed message) are values from this short list, negative errno numbers
// so that they read the same in every log. A service may also return any
// status of its own; those pass through unchanged.
#pragma once

#include <cerrno>
#include <cstdint>

namespace parcall {

using Status = int32_t;

constexpr Status STATUS_OK = 0;
constexpr Status STATUS_NOT_PERMITTED = -EPERM;
constexpr Status STATUS_NOT_FOUND = -ENOENT;
constexpr Status STATUS_IO_ERROR = -EIO;
constexpr Status STATUS_NAME_TAKEN = -EEXIST;
constexpr Status STATUS_BAD_VALUE = -EINVAL;
constexpr Status STATUS_LIMIT_REACHED = -ENOSPC;
constexpr Status STATUS_PEER_GONE = -EPIPE;
constexpr Status STATUS_UNKNOWN_CODE = -EBADRQC;
constexpr Status STATUS_BAD_MESSAGE = -EBADMSG;
constexpr Status STATUS_TOO_LARGE = -EMSGSIZE;
constexpr Status STATUS_UNSUPPORTED = -EOPNOTSUPP;
constexpr Status STATUS_TIMED_OUT = -ETIMEDOUT;

// The constant's name for a status of the list above, or "unknown status".
const char* statusName(Status status);

}  // namespace parcall
