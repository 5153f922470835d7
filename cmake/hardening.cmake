# SPDX-License-Identifier: MIT
# remotefs_hardening: the hardening of everything that ships, as a default.
# A distribution's own choice wins: Debian's dpkg-buildflags, Yocto's
# security flags and Buildroot's BR2_FORTIFY_SOURCE_* and BR2_SSP_* come as
# CFLAGS/CXXFLAGS/LDFLAGS or from a compiler wrapper, and each setting they
# make (even one that turns a protection off) is left as they made it; the
# project adds only what they leave unsaid. Included by the top
# CMakeLists.txt.
include(CheckCXXSourceCompiles)

add_library(remotefs_hardening INTERFACE)

# Flags as the distribution gives them, for every configuration.
string(TOUPPER "${CMAKE_BUILD_TYPE}" remotefs_build_type)
set(remotefs_given_flags
    "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${remotefs_build_type}} $ENV{CPPFLAGS}")
set(remotefs_given_link_flags "${CMAKE_EXE_LINKER_FLAGS} $ENV{LDFLAGS}")

# _FORTIFY_SOURCE: unless the flags name it (-D or -U) or the compiler
# defines it itself (a distribution's default, a toolchain wrapper's
# BR2_FORTIFY_SOURCE_*). It needs optimisation, so not in Debug builds.
if(NOT remotefs_given_flags MATCHES "_FORTIFY_SOURCE")
    set(CMAKE_REQUIRED_FLAGS -O2)
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles("
#ifdef _FORTIFY_SOURCE
#error the compiler defines _FORTIFY_SOURCE
#endif
int main() { return 0; }" REMOTEFS_COMPILER_LEAVES_FORTIFY)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_QUIET)
    if(REMOTEFS_COMPILER_LEAVES_FORTIFY)
        target_compile_definitions(remotefs_hardening INTERFACE
            $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    endif()
endif()
if(NOT remotefs_given_flags MATCHES "-f(no-)?stack-protector")
    target_compile_options(remotefs_hardening INTERFACE -fstack-protector-strong)
endif()
if(NOT remotefs_given_link_flags MATCHES "(-z,|-z )(no)?relro")
    target_link_options(remotefs_hardening INTERFACE -Wl,-z,relro)
endif()
if(NOT remotefs_given_link_flags MATCHES "(-z,|-z )(now|lazy)")
    target_link_options(remotefs_hardening INTERFACE -Wl,-z,now)
endif()
if(NOT REMOTEFS_STATIC AND NOT remotefs_given_link_flags MATCHES "-(no-)?pie")
    target_link_options(remotefs_hardening INTERFACE -pie)
endif()
