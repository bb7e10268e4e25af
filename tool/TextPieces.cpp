// SPDX-License-Identifier: Apache-2.0
#include "tool/TextPieces.h"

#include <cstring>

namespace parcall {

void printPieces(TextOutput& out, std::initializer_list<const char*> pieces) {
    // Each piece must be a non-null, NUL-terminated string, since strlen measures it, and each
    // piece is its own print.
    for (const char* piece : pieces) out.print(piece, std::strlen(piece));
}

void printNewline(TextOutput& out) {
    out.print("\n", 1);
}

}  // namespace parcall
