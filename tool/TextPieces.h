// SPDX-License-Identifier: Apache-2.0
// The tool's lines, written piece by piece: each piece is one
// print(piece, strlen(piece)) and each newline a print of its own, so the
// streams see the pieces in the order they were written. The usage text and
// a parcel's rows do not go through here: each is printed whole, newlines
// and all.
#pragma once

#include <initializer_list>

#include "platform/TextOutput.h"

namespace parcall {

void printPieces(TextOutput& out, std::initializer_list<const char*> pieces);
void printNewline(TextOutput& out);

}  // namespace parcall
