// SPDX-License-Identifier: Apache-2.0
// The usage text, written with a single print so it arrives in one piece.
#include "platform/TextOutput.h"
#include "tool/Commands.h"

namespace parcall {

void printUsage() {
    // The text names neither "null" nor "intent"; both are accepted all the same.
    static constexpr char kUsage[] =
        "Usage: parcall [-h|-?]\n"
        "       parcall list\n"
        "       parcall check SERVICE\n"
        "       parcall call SERVICE CODE [i32 INT | s16 STR] ...\n"
        "Options:\n"
        "   i32: Write the integer INT into the send parcel.\n"
        "   s16: Write the UTF-16 string STR into the send parcel.\n";
    aout.print(kUsage, sizeof kUsage - 1);
}

}  // namespace parcall
