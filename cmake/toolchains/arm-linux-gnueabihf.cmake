# SPDX-License-Identifier: MIT
# 32-bit ARM boards with hardware floating point (Debian's armhf):
# g++-arm-linux-gnueabihf.
#   cmake -S . -B build/cross-armhf -G Ninja -DREMOTEFS_HOST_TOOLS=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(REMOTEFS_CROSS_TRIPLE arm-linux-gnueabihf)
set(REMOTEFS_CROSS_PROCESSOR arm)
set(REMOTEFS_CROSS_QEMU qemu-arm)
set(REMOTEFS_DEB_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
