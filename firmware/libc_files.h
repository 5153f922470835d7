/* SPDX-License-Identifier: MIT */
/* The C library's file operations over the file layer, with the C library's
 * open flags, errno values and struct stat: the bodies both glues name
 * (picolibc's open, newlib's _open, ...). Compiled against the headers of
 * the C library the image links. Descriptors are the file layer's handles
 * from LIBC_FILES_FIRST_FD on; those below are the console's. */
#ifndef FIRMWARE_LIBC_FILES_H
#define FIRMWARE_LIBC_FILES_H

#include <sys/stat.h>
#include <sys/types.h>

#include "client/rfs_file.h"

#define LIBC_FILES_FIRST_FD 3

void libc_files_bind(struct rfs_files* files);

/* Each as its POSIX namesake: the result, or -1 with errno set. */
int libc_files_open(const char* path, int flags, mode_t mode);
int libc_files_close(int fd);
ssize_t libc_files_read(int fd, void* buffer, size_t count);
ssize_t libc_files_write(int fd, const void* data, size_t count);
off_t libc_files_lseek(int fd, off_t offset, int whence);
int libc_files_stat(const char* path, struct stat* status);
int libc_files_unlink(const char* path);
int libc_files_mkdir(const char* path, mode_t mode);
int libc_files_rename(const char* from, const char* to);

#endif
