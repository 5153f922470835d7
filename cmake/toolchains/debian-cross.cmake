# SPDX-License-Identifier: MIT
# Shared part of the cross toolchains: Debian's cross compilers
# (g++-<triple>) with the target's libraries and headers under /usr/<triple>.
# The including file sets REMOTEFS_CROSS_TRIPLE, REMOTEFS_CROSS_PROCESSOR,
# REMOTEFS_CROSS_QEMU and REMOTEFS_DEB_ARCHITECTURE first.
#
# For a board, only the daemon is cross-built: configure with
# -DREMOTEFS_HOST_TOOLS=OFF. The host tooling cross-builds for a host of the
# target's kind (scripts/cross-host-tools) with -DREMOTEFS_CROSS_HOST_TOOLS=ON,
# from the target's multiarch -dev packages (libreadline-dev:arm64, ...) in
# /usr/lib/<triple>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${REMOTEFS_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${REMOTEFS_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${REMOTEFS_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${REMOTEFS_CROSS_TRIPLE})
if(REMOTEFS_CROSS_HOST_TOOLS)
    list(APPEND CMAKE_FIND_ROOT_PATH /)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target binaries run on this machine through qemu-user; -L points the
# emulator at the target's dynamic loader and C library for dynamic builds.
set(CMAKE_CROSSCOMPILING_EMULATOR ${REMOTEFS_CROSS_QEMU} -L /usr/${REMOTEFS_CROSS_TRIPLE})
