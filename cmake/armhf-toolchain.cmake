# SPDX-License-Identifier: Apache-2.0
# Cross-build for 32-bit ARM (hard float) with Debian's cross compiler:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
# The results run on a device, or here under qemu-arm with
# QEMU_LD_PREFIX=/usr/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets ctest (and test discovery) run the ARM binaries through user-mode qemu.
find_program(PARCALL_QEMU_ARM qemu-arm)
if(PARCALL_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PARCALL_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
endif()
