/* SPDX-License-Identifier: MIT */
/* newlib's system calls over the file operations (libc_files.c), so that
 * fopen, fprintf, fgets, fseek and fclose reach the board's files: _open,
 * _close, _read, _write, _lseek, _fstat and _isatty, which newlib's stdio
 * calls, _stat and _unlink behind newlib's stat and unlink, mkdir itself
 * (newlib has none) and rename in place of newlib's; _sbrk for malloc's heap; and _exit, _kill and
 * _getpid, which exit and abort reach. Descriptors 0 to 2 are the console: text out through
 * semihosting, nothing in. The glue allocates nothing; newlib's fopen takes its FILE and buffer
 * from the heap that _sbrk hands out.
 *
 * Built against newlib's headers (--specs=nano.specs). */
#include "firmware/libc_glue.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "firmware/libc_files.h"
#include "firmware/semihosting.h"

/* newlib's reentrant wrappers (_open_r, ...) call these names; its headers
 * declare some and not others. */
int _open(const char* path, int flags, ...);
int _close(int fd);
int _read(int fd, void* buffer, size_t count);
int _write(int fd, const void* data, size_t count);
off_t _lseek(int fd, off_t offset, int whence);
int _fstat(int fd, struct stat* status);
int _isatty(int fd);
int _stat(const char* path, struct stat* status);
int _unlink(const char* path);
void* _sbrk(ptrdiff_t increment);
_Noreturn void _exit(int status);
int _kill(int pid, int signal_number);
int _getpid(void);

void libc_glue_start(struct rfs_files* files) {
    libc_files_bind(files);
}

static int is_console(int fd) {
    return fd >= 0 && fd < LIBC_FILES_FIRST_FD;
}

/* The mode follows only with O_CREAT, as an int. */
int _open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
    }
    return libc_files_open(path, flags, mode);
}

int _close(int fd) {
    return is_console(fd) ? 0 : libc_files_close(fd);
}

int _read(int fd, void* buffer, size_t count) {
    return is_console(fd) ? 0 : (int)libc_files_read(fd, buffer, count);
}

/* The console's text in pieces, each NUL-terminated for semihosting. */
static int console_write(const char* text, size_t count) {
    char piece[33];
    for (size_t done = 0; done < count;) {
        size_t length = 0;
        while (length < sizeof piece - 1 && done + length < count) {
            piece[length] = text[done + length];
            length++;
        }
        piece[length] = '\0';
        semihosting_print(piece);
        done += length;
    }
    return (int)count;
}

int _write(int fd, const void* data, size_t count) {
    return is_console(fd) ? console_write(data, count) : (int)libc_files_write(fd, data, count);
}

off_t _lseek(int fd, off_t offset, int whence) {
    if (is_console(fd)) {
        errno = ESPIPE;
        return -1;
    }
    return libc_files_lseek(fd, offset, whence);
}

/* The file layer keeps no status by handle: a file is a regular file, and
 * with no block size newlib buffers it with BUFSIZ. */
int _fstat(int fd, struct stat* status) {
    memset(status, 0, sizeof *status);
    status->st_mode = is_console(fd) ? S_IFCHR : S_IFREG;
    return 0;
}

int _isatty(int fd) {
    if (is_console(fd)) {
        return 1;
    }
    errno = ENOTTY;
    return 0;
}

int _stat(const char* path, struct stat* status) {
    return libc_files_stat(path, status);
}

int _unlink(const char* path) {
    return libc_files_unlink(path);
}

int mkdir(const char* path, mode_t mode) {
    return libc_files_mkdir(path, mode);
}

int rename(const char* from, const char* to) {
    return libc_files_rename(from, to);
}

/* The heap newlib.ld reserves, handed out from the bottom up. */
extern uint8_t __heap_start[], __heap_end[];

void* _sbrk(ptrdiff_t increment) {
    static uint8_t* brk = __heap_start;
    if (increment > __heap_end - brk || increment < __heap_start - brk) {
        errno = ENOMEM;
        return (void*)-1;
    }
    uint8_t* const previous = brk;
    brk += increment;
    return previous;
}

/* One program on the board: its end is the emulation's. */
_Noreturn void _exit(int status) {
    semihosting_exit((uint32_t)status);
}

int _getpid(void) {
    return 1;
}

/* A signal's default action here is the end of the program, as a signal's
 * would end it: 128 plus the signal's number, as a shell reports it. */
int _kill(int pid, int signal_number) {
    if (pid != _getpid() || signal_number < 0 || signal_number >= NSIG) {
        errno = pid != _getpid() ? ESRCH : EINVAL;
        return -1;
    }
    if (signal_number == 0) {
        return 0;
    }
    _exit(128 + signal_number);
}
