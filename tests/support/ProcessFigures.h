// SPDX-License-Identifier: Apache-2.0
// What /proc tells about a process: its open descriptors and its memory,
// for tests that check that what a fault held is given back.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace testsupport {

// Open descriptors of process `pid` (with the directory's own two entries).
inline size_t openDescriptorCount(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return 0;
    size_t count = 0;
    while (::readdir(directory) != nullptr) ++count;
    ::closedir(directory);
    return count;
}

// A memory figure of process `pid` from /proc/PID/status in KiB: "VmRSS"
// (resident now) or "VmHWM" (the peak of that); 0 when unknown.
inline size_t memoryKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::stoul(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// Under AddressSanitizer a process keeps what it frees for a while and pads
// every allocation, so its memory figures say little about the code's own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

}  // namespace testsupport
