# Shared part of the cross toolchains: Debian's cross compilers
# (g++-<triple>) with the target's libraries and headers under /usr/<triple>.
# The including file sets REMOTEFS_CROSS_TRIPLE, REMOTEFS_CROSS_PROCESSOR,
# REMOTEFS_CROSS_QEMU and REMOTEFS_DEB_ARCHITECTURE first.
#
# Only the daemon is meant to be cross-built: configure with
# -DREMOTEFS_HOST_TOOLS=OFF (the host tooling needs host libraries).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${REMOTEFS_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${REMOTEFS_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${REMOTEFS_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${REMOTEFS_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target binaries run on this machine through qemu-user; -L points the
# emulator at the target's dynamic loader and C library for dynamic builds.
set(CMAKE_CROSSCOMPILING_EMULATOR ${REMOTEFS_CROSS_QEMU} -L /usr/${REMOTEFS_CROSS_TRIPLE})
