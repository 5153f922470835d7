/* SPDX-License-Identifier: MIT */
/* Included ahead of every C++ source by x86_64-linux-musl.cmake: the C++
 * headers of a libstdc++ configured for glibc ask __GLIBC_PREREQ, which musl
 * does not define. No glibc is "no glibc release at all". */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
