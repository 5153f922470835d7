# SPDX-License-Identifier: MIT
# 64-bit ARM boards (Debian's arm64): g++-aarch64-linux-gnu.
#   cmake -S . -B build/cross-aarch64 -G Ninja -DREMOTEFS_HOST_TOOLS=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(REMOTEFS_CROSS_TRIPLE aarch64-linux-gnu)
set(REMOTEFS_CROSS_PROCESSOR aarch64)
set(REMOTEFS_CROSS_QEMU qemu-aarch64)
set(REMOTEFS_DEB_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
