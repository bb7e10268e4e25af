// SPDX-License-Identifier: Apache-2.0
// Whole decimal numbers given to the programs as text: option values, the
// environment's waits and the descriptors a system passes. Digits only: no
// blanks, no sign and no trailing text, which strtoul alone would take (and
// it would wrap "-5" round to a large number).
#pragma once

#include <optional>

namespace parcall {

// The number `text` spells out when it is one from 0 to `most`.
std::optional<unsigned long> parseWholeNumber(const char* text, unsigned long most);

}  // namespace parcall
