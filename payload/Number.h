// SPDX-License-Identifier: Apache-2.0
// The one number parser of the command line: CODE, the value after "i32"
// and the "launchFlags" value.
//
// It parses as atoi does on the 32-bit device, where atoi is strtol with a
// 32-bit long: leading white space, an optional sign, decimal digits up to
// the first other character, 0 when no digit comes first, and a value outside
// the signed 32-bit range saturating at its limit. A plain atoi on a 64-bit
// host would wrap instead, so the tool never calls it.
#pragma once

#include <cstdint>
#include <string_view>

namespace parcall {

int32_t parseInt32(std::string_view text);

}  // namespace parcall
