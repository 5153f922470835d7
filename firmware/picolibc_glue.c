/* SPDX-License-Identifier: MIT */
/* picolibc's file functions over the client's file layer (client/rfs_file.h),
 * so that fopen, fprintf, fgets, fseek and fclose reach the board's files:
 * open, close, read, write and lseek, which picolibc's stdio calls, and
 * stat, unlink and mkdir for the application, and the console as stdout.
 * Descriptors are the file
 * layer's handles from 3 on (0 to 2 stay the console's). The glue allocates
 * nothing; picolibc's fopen takes its FILE and buffer from the heap.
 *
 * Built against picolibc's headers (--specs=picolibc.specs); the open flags
 * are picolibc's, translated to the board's (OPEN_* in protocol/). */
#include "firmware/picolibc_glue.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware/semihosting.h"

#define FIRST_FD 3

static struct rfs_files* glue_files;

/* picolibc's errno is thread-local: its block, laid out by libc.ld, is set
 * up here before any C library call. */
extern uint8_t tdata_load[], tdata_start[], tdata_end[], tbss_start[], tbss_end[], tls_block[];
void _set_tls(void* tls);

void picolibc_glue_start(struct rfs_files* files) {
    const size_t data = (size_t)(tdata_end - tdata_start);
    memcpy(tls_block, tdata_load, data);
    memset(tls_block + data, 0, (size_t)(tbss_end - tbss_start));
    _set_tls(tls_block);
    glue_files = files;
}

/* The console, picolibc's stdin, stdout and stderr: text out through
 * semihosting, nothing in. */
static int console_put(char c, FILE* stream) {
    (void)stream;
    const char text[2] = {c, '\0'};
    semihosting_print(text);
    return (unsigned char)c;
}

static FILE console = FDEV_SETUP_STREAM(console_put, NULL, NULL, _FDEV_SETUP_WRITE);
FILE* const stdin = &console;
FILE* const stdout = &console;
FILE* const stderr = &console;

/* A negative result of the file layer as errno, and -1. */
static int failed(int result) {
    switch (result) {
    case RFS_FILE_EXIST:
        errno = EEXIST;
        break;
    case RFS_FILE_NO_FILE:
    case RFS_FILE_NO_PATH:
        errno = ENOENT;
        break;
    case RFS_FILE_NO_CARD:
        errno = ENODEV;
        break;
    case RFS_FILE_IS_DIRECTORY:
        errno = EISDIR;
        break;
    case RFS_FILE_DENIED:
        errno = EACCES;
        break;
    case RFS_FILE_TOO_MANY:
        errno = EMFILE;
        break;
    case RFS_FILE_BAD_HANDLE:
    case RFS_FILE_RESTARTED:
        errno = EBADF;
        break;
    case RFS_BAD_ARGUMENT:
    case RFS_TOO_LONG:
        errno = EINVAL;
        break;
    default: /* the service refused, or the link failed */
        errno = EIO;
        break;
    }
    return -1;
}

static int handle(int fd) {
    return fd - FIRST_FD;
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
    }
    uint32_t board = (uint32_t)(flags & O_ACCMODE); /* 0, 1, 2 on both sides */
    board |= (flags & O_CREAT) != 0 ? OPEN_CREAT : 0u;
    board |= (flags & O_EXCL) != 0 ? OPEN_EXCL : 0u;
    board |= (flags & O_TRUNC) != 0 ? OPEN_TRUNC : 0u;
    board |= (flags & O_APPEND) != 0 ? OPEN_APPEND : 0u;
    const int file = rfs_file_open(glue_files, path, board, (uint32_t)mode);
    return file < 0 ? failed(file) : file + FIRST_FD;
}

int close(int fd) {
    const int result = rfs_file_close(glue_files, handle(fd));
    return result == RFS_OK ? 0 : failed(result);
}

ssize_t read(int fd, void* buffer, size_t count) {
    const int32_t got = rfs_file_read(glue_files, handle(fd), buffer, count);
    return got < 0 ? failed(got) : got;
}

ssize_t write(int fd, const void* data, size_t count) {
    const int32_t put = rfs_file_write(glue_files, handle(fd), data, count);
    return put < 0 ? failed(put) : put;
}

off_t lseek(int fd, off_t offset, int whence) {
    if (offset < INT32_MIN || offset > INT32_MAX) {
        return failed(RFS_BAD_ARGUMENT);
    }
    /* SEEK_SET, SEEK_CUR and SEEK_END are 0, 1 and 2, as the board's. */
    const int32_t position = rfs_file_seek(glue_files, handle(fd), (int32_t)offset, whence);
    return position < 0 ? failed(position) : position;
}

int stat(const char* path, struct stat* status) {
    struct stat_record record;
    const int result = rfs_file_stat(glue_files, path, &record);
    if (result != RFS_OK) {
        return failed(result == RFS_FAILED ? RFS_FILE_NO_FILE : result);
    }
    memset(status, 0, sizeof *status);
    status->st_mode = record.mode;
    status->st_size = (off_t)record.size;
    status->st_nlink = record.nlink;
    status->st_mtime = record.mtime;
    return 0;
}

int unlink(const char* path) {
    /* The service's remove empties a directory: unlink takes files only. */
    struct stat status;
    if (stat(path, &status) != 0) {
        return -1;
    }
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    const int result = rfs_file_remove(glue_files, path);
    return result == RFS_OK ? 0 : failed(result);
}

int mkdir(const char* path, mode_t mode) {
    (void)mode; /* the service makes every directory 0700 (less its umask) */
    const int result = rfs_file_mkdir(glue_files, path);
    return result == RFS_OK ? 0 : failed(result);
}
