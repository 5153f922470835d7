/* SPDX-License-Identifier: MIT */
/* picolibc's file functions over the file layer (picolibc_glue.c). */
#ifndef FIRMWARE_PICOLIBC_GLUE_H
#define FIRMWARE_PICOLIBC_GLUE_H

#include "client/rfs_file.h"

/* Sets up picolibc's thread-local block (its errno) and binds open, read,
 * write, lseek, close, stat, unlink and mkdir to the table, which
 * rfs_files_start has started. Before the first C library call. */
void picolibc_glue_start(struct rfs_files* files);

#endif
