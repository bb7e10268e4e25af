// SPDX-License-Identifier: Apache-2.0
#include "platform/Status.h"

namespace parcall {

// Each listed status maps to the name of its own constant; any other value falls through the
// switch to "unknown status", so the result is never null and can go straight to a %s format.
const char* statusName(Status status) {
    switch (status) {
        case STATUS_OK:
            return "STATUS_OK";
        case STATUS_NOT_PERMITTED:
            return "STATUS_NOT_PERMITTED";
        case STATUS_NOT_FOUND:
            return "STATUS_NOT_FOUND";
        case STATUS_IO_ERROR:
            return "STATUS_IO_ERROR";
        case STATUS_NAME_TAKEN:
            return "STATUS_NAME_TAKEN";
        case STATUS_BAD_VALUE:
            return "STATUS_BAD_VALUE";
        case STATUS_LIMIT_REACHED:
            return "STATUS_LIMIT_REACHED";
        case STATUS_PEER_GONE:
            return "STATUS_PEER_GONE";
        case STATUS_UNKNOWN_CODE:
            return "STATUS_UNKNOWN_CODE";
        case STATUS_BAD_MESSAGE:
            return "STATUS_BAD_MESSAGE";
        case STATUS_TOO_LARGE:
            return "STATUS_TOO_LARGE";
        case STATUS_UNSUPPORTED:
            return "STATUS_UNSUPPORTED";
        case STATUS_TIMED_OUT:
            return "STATUS_TIMED_OUT";
    }
    return "unknown status";
}

}  // namespace parcall
