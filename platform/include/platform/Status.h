// SPDX-License-Identifier: Apache-2.0
// Status: the outcome of a platform operation, 0 for success.
//
// Failures a caller must expect (a dead object, a refused registration, a
// malformed message) are values from this short list, negative errno numbers
// so that they read the same in every log. A service may also return any
// status of its own; those pass through unchanged.
//
// What each means where the platform returns it:
//   STATUS_OK             done
//   STATUS_NOT_PERMITTED  this user may not do it here (register, connect)
//   STATUS_NOT_FOUND      no such name or object
//   STATUS_IO_ERROR       a system call of this process failed
//   STATUS_NAME_TAKEN     the name is registered by a live process
//   STATUS_BAD_VALUE      a value was refused (an object, a name, a token)
//   STATUS_LIMIT_REACHED  a limit of the manager or the service was reached
//   STATUS_PEER_GONE      the other process is gone, or the manager
//   STATUS_UNKNOWN_CODE   the object has no such transaction code
//   STATUS_BAD_MESSAGE    the other side broke the protocol
//   STATUS_TOO_LARGE      a request or reply over the frame limit
//   STATUS_UNSUPPORTED    not offered here (a non-null object in a parcel)
//   STATUS_TIMED_OUT      no answer in time (PARCALL_TIMEOUT_MS, 5 s)
// statusName gives the name for a log line:
//   aerr << statusName(status) << " (" << status << ")\n";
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
