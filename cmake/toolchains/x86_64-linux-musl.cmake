# SPDX-License-Identifier: MIT
# The daemon statically linked against musl on this x86_64 machine, with
# Debian's musl-tools: a stand-in for a board's musl toolchain (Buildroot's
# static builds), to show that the daemon needs nothing of glibc.
#   cmake -S . -B build/musl -G Ninja -DREMOTEFS_HOST_TOOLS=OFF -DREMOTEFS_STATIC=ON \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-linux-musl.cmake
# musl-tools has a C compiler only (musl-gcc: gcc with a specs file that puts
# musl's headers, start files and libc.a in place of glibc's). C++ goes
# through g++ with the same specs and the C++ headers of the system's
# libstdc++, which test glibc's version with __GLIBC_PREREQ: musl has no such
# macro, so musl-cxx-headers.h, included ahead of each source, defines it as
# "not glibc". The daemon uses the C++
# headers alone (no exceptions, no RTTI, no library calls), so it links with
# gcc (its flags carry the specs) and libstdc++'s archive, built for glibc,
# never takes part: a call into it would fail the link.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(remotefs_musl_specs /usr/lib/x86_64-linux-musl/musl-gcc.specs)
if(NOT EXISTS ${remotefs_musl_specs})
    message(FATAL_ERROR "${remotefs_musl_specs} is missing: apt-get install musl-tools")
endif()
set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE remotefs_gcc_major
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[0-9]+" remotefs_gcc_major "${remotefs_gcc_major}")
set(CMAKE_CXX_FLAGS_INIT
    "-specs ${remotefs_musl_specs} -isystem /usr/include/c++/${remotefs_gcc_major} -isystem /usr/include/x86_64-linux-gnu/c++/${remotefs_gcc_major} -include ${CMAKE_CURRENT_LIST_DIR}/musl-cxx-headers.h")
set(CMAKE_CXX_LINK_EXECUTABLE
    "gcc <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

set(CMAKE_FIND_ROOT_PATH /usr/lib/x86_64-linux-musl)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
