/* SPDX-License-Identifier: MIT */
/* The C library's file operations over the client's file layer
 * (client/rfs_file.h): open, close, read, write, lseek, stat, unlink, mkdir
 * and rename with the C library's flags and errno values. The glues give them the
 * names their C library calls. They allocate nothing. */
#include "firmware/libc_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

static struct rfs_files* bound_files;

void libc_files_bind(struct rfs_files* files) {
    bound_files = files;
}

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
    return fd - LIBC_FILES_FIRST_FD;
}

int libc_files_open(const char* path, int flags, mode_t mode) {
    uint32_t board = (uint32_t)(flags & O_ACCMODE); /* 0, 1, 2 on both sides */
    board |= (flags & O_CREAT) != 0 ? RFS_OPEN_CREAT : 0u;
    board |= (flags & O_EXCL) != 0 ? RFS_OPEN_EXCL : 0u;
    board |= (flags & O_TRUNC) != 0 ? RFS_OPEN_TRUNC : 0u;
    board |= (flags & O_APPEND) != 0 ? RFS_OPEN_APPEND : 0u;
    const int file = rfs_file_open(bound_files, path, board, (uint32_t)mode);
    return file < 0 ? failed(file) : file + LIBC_FILES_FIRST_FD;
}

int libc_files_close(int fd) {
    const int result = rfs_file_close(bound_files, handle(fd));
    return result == RFS_OK ? 0 : failed(result);
}

ssize_t libc_files_read(int fd, void* buffer, size_t count) {
    const int32_t got = rfs_file_read(bound_files, handle(fd), buffer, count);
    return got < 0 ? failed(got) : got;
}

ssize_t libc_files_write(int fd, const void* data, size_t count) {
    const int32_t put = rfs_file_write(bound_files, handle(fd), data, count);
    return put < 0 ? failed(put) : put;
}

off_t libc_files_lseek(int fd, off_t offset, int whence) {
    if (offset < INT32_MIN || offset > INT32_MAX) {
        return failed(RFS_BAD_ARGUMENT);
    }
    /* SEEK_SET, SEEK_CUR and SEEK_END are 0, 1 and 2, as the board's. */
    const int32_t position = rfs_file_seek(bound_files, handle(fd), (int32_t)offset, whence);
    return position < 0 ? failed(position) : position;
}

int libc_files_stat(const char* path, struct stat* status) {
    struct rfs_stat_record record;
    const int result = rfs_file_stat(bound_files, path, &record);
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

int libc_files_unlink(const char* path) {
    /* The service's remove empties a directory: unlink takes files only. */
    struct stat status;
    if (libc_files_stat(path, &status) != 0) {
        return -1;
    }
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    const int result = rfs_file_remove(bound_files, path);
    return result == RFS_OK ? 0 : failed(result);
}

int libc_files_mkdir(const char* path, mode_t mode) {
    (void)mode; /* the service makes every directory 0700 (less its umask) */
    const int result = rfs_file_mkdir(bound_files, path);
    return result == RFS_OK ? 0 : failed(result);
}

int libc_files_rename(const char* from, const char* to) {
    /* As POSIX's: an existing destination is replaced. */
    const int result = rfs_file_rename(bound_files, from, to, 0);
    return result == RFS_OK ? 0 : failed(result);
}
