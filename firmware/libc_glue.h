/* SPDX-License-Identifier: MIT */
/* The C library's file functions over the file layer: one glue per C
 * library (picolibc_glue.c, newlib_glue.c), both on the same operations
 * (libc_files.c). An image links one. */
#ifndef FIRMWARE_LIBC_GLUE_H
#define FIRMWARE_LIBC_GLUE_H

#include "client/rfs_file.h"

/* Binds the C library's file functions to the table, which rfs_files_start
 * has started, and sets up what the C library needs before its first call
 * (picolibc's thread-local block). */
void libc_glue_start(struct rfs_files* files);

#endif
