/* SPDX-License-Identifier: MIT */
/* picolibc's names for the file operations (libc_files.c), so that fopen,
 * fprintf, fgets, fseek and fclose reach the board's files: open, close,
 * read, write and lseek, which picolibc's stdio calls, and stat, unlink,
 * mkdir and rename for the application; and the console as stdout. The glue allocates
 * nothing; picolibc's fopen takes its FILE and buffer from the heap.
 *
 * Built against picolibc's headers (--specs=picolibc.specs). */
#include "firmware/libc_glue.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware/libc_files.h"
#include "firmware/semihosting.h"

/* picolibc's errno is thread-local: its block, laid out by picolibc.ld, is
 * set up here before any C library call. */
extern uint8_t tdata_load[], tdata_start[], tdata_end[], tbss_start[], tbss_end[], tls_block[];
void _set_tls(void* tls);

void libc_glue_start(struct rfs_files* files) {
    const size_t data = (size_t)(tdata_end - tdata_start);
    memcpy(tls_block, tdata_load, data);
    memset(tls_block + data, 0, (size_t)(tbss_end - tbss_start));
    _set_tls(tls_block);
    libc_files_bind(files);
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

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
    }
    return libc_files_open(path, flags, mode);
}

int close(int fd) {
    return libc_files_close(fd);
}

ssize_t read(int fd, void* buffer, size_t count) {
    return libc_files_read(fd, buffer, count);
}

ssize_t write(int fd, const void* data, size_t count) {
    return libc_files_write(fd, data, count);
}

off_t lseek(int fd, off_t offset, int whence) {
    return libc_files_lseek(fd, offset, whence);
}

int stat(const char* path, struct stat* status) {
    return libc_files_stat(path, status);
}

int unlink(const char* path) {
    return libc_files_unlink(path);
}

int mkdir(const char* path, mode_t mode) {
    return libc_files_mkdir(path, mode);
}

int rename(const char* from, const char* to) {
    return libc_files_rename(from, to);
}
