// SPDX-License-Identifier: Apache-2.0
// What the installed text streams print for each kind of value, one value
// a line, for the install test to compare byte for byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/String16.h"
#include "platform/String8.h"
#include "platform/TextOutput.h"

using namespace parcall;

int main() {
    String8 bytes;
    for (char c : std::string("String8")) bytes.append(c);
    aout << -5 << '\n' << 4294967295u << '\n' << INT64_MIN << '\n' << UINT64_MAX << '\n';
    aout << static_cast<int16_t>(-32768) << '\n' << static_cast<int8_t>(-128) << '\n';
    aout << static_cast<uint8_t>(255) << '\n' << 'c' << '\n';
    aout << std::string("std::string") << '\n' << std::string_view("string_view!", 11) << '\n';
    aout << bytes << '\n' << String16(u"gr\u00FC\u00DF\xD800", 5) << '\n';
    const String16 back = String16::fromUtf8("\xE2\x82\xAC");
    aout << static_cast<unsigned>(back.size()) << ' ' << back.toUtf8() << '\n';
    return 0;
}
