/* SPDX-License-Identifier: MIT */
/* The client's version: the project's (project(VERSION) in CMakeLists.txt;
 * cmake/version.cmake refuses to configure when these differ from it). A
 * firmware build that compiles client/ without CMake gets it all the same. */
#ifndef RFS_VERSION_H
#define RFS_VERSION_H

#define RFS_VERSION_MAJOR 0
#define RFS_VERSION_MINOR 1
#define RFS_VERSION_PATCH 0
/* One number that compares in order: major * 10000 + minor * 100 + patch. */
#define RFS_VERSION (RFS_VERSION_MAJOR * 10000 + RFS_VERSION_MINOR * 100 + RFS_VERSION_PATCH)

#endif
