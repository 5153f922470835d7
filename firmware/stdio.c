/* SPDX-License-Identifier: MIT */
/* The C library on the board's files: its stdio over the file layer
 * (picolibc_glue.c or newlib_glue.c, on libc_files.c), as application code
 * uses it; built once per C library, STDIO_LIBRARY naming it. A log opened
 * with fopen(..., "a") twice, each time written with fprintf and closed, then
 * read back line by line; fseek and ftell; refusals as errno; mkdir, stat
 * and unlink; stdout on the console. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/rfs_file.h"
#include "firmware/firmware.h"
#include "firmware/libc_glue.h"
#include "firmware/report.h"

#define LOG_FILE "/cache/ufs/log.txt"
#define WORK_DIR "/cache/ufs/stdio"
/* Two runs of "run N: boot\n" and "run N: 4 files\n". */
#define LOG_SIZE (2 * (12 + 15))

static struct report report;

static void check(bool held, const char* what) {
    report_check(&report, held, what, NULL);
}

/* One run's lines appended: fopen with "a" makes the file the first time. */
static bool append_lines(unsigned run) {
    FILE* log = fopen(LOG_FILE, "a");
    if (log == NULL) {
        return false;
    }
    const bool written = fprintf(log, "run %u: boot\n", run) > 0 &&
                         fprintf(log, "run %u: %d files\n", run, RFS_FILE_MAX_OPEN) > 0;
    return fclose(log) == 0 && written;
}

static void the_log(void) {
    check(append_lines(1) && append_lines(2),
          "fopen(\"" LOG_FILE "\", \"a\") twice, fprintf, fclose");
    static const char* const wanted[] = {"run 1: boot\n", "run 1: 4 files\n", "run 2: boot\n",
                                         "run 2: 4 files\n"};
    FILE* log = fopen(LOG_FILE, "r");
    unsigned matched = 0;
    char text[64];
    while (log != NULL && matched < 5 && fgets(text, sizeof text, log) != NULL) {
        matched += matched < 4 && strcmp(text, wanted[matched]) == 0 ? 1u : 5u;
    }
    check(log != NULL && matched == 4 && feof(log),
          "fopen(\"r\") and fgets: the four lines in order");
    if (log != NULL) {
        fclose(log);
    }
}

static void seeking(void) {
    FILE* file = fopen(LOG_FILE, "r+");
    bool held = file != NULL && fseek(file, 7, SEEK_SET) == 0 && ftell(file) == 7;
    char text[8] = {0};
    held = held && fread(text, 1, 4, file) == 4 && memcmp(text, "boot", 4) == 0;
    held = held && fseek(file, 0, SEEK_END) == 0 && ftell(file) == LOG_SIZE;
    check(held, "fseek, ftell and fread on \"r+\"");
    if (file != NULL) {
        fclose(file);
    }
}

static void refusals(void) {
    errno = 0;
    FILE* none = fopen(WORK_DIR "/none/x.txt", "w");
    check(none == NULL && errno == ENOENT, "fopen(\"w\") in a missing directory: ENOENT");
    errno = 0;
    none = fopen("/media/sdcard/x.txt", "w");
    check(none == NULL && errno == ENODEV, "fopen(\"w\") on the card with no card in: ENODEV");
}

static void directories(void) {
    struct stat status;
    check(mkdir(WORK_DIR, 0755) == 0 && stat(WORK_DIR, &status) == 0 && S_ISDIR(status.st_mode),
          "mkdir and stat: a directory");
    errno = 0;
    check(mkdir(WORK_DIR, 0755) == -1 && errno == EEXIST, "mkdir again: EEXIST");
    errno = 0;
    check(unlink(WORK_DIR) == -1 && errno == EISDIR, "unlink of a directory: EISDIR");
    check(stat(LOG_FILE, &status) == 0 && status.st_size == LOG_SIZE && S_ISREG(status.st_mode),
          "stat of the log: its size, a regular file");
    check(rename(LOG_FILE, WORK_DIR "/kept.txt") == 0 && stat(LOG_FILE, &status) == -1 &&
              errno == ENOENT && stat(WORK_DIR "/kept.txt", &status) == 0 &&
              status.st_size == LOG_SIZE,
          "rename of the log: gone from its name, whole under the new one");
    check(rename(WORK_DIR "/kept.txt", LOG_FILE) == 0, "rename back");
    errno = 0;
    check(rename(WORK_DIR "/none.txt", WORK_DIR "/other.txt") == -1 && errno == ENOENT,
          "rename of a missing file: ENOENT");
    check(unlink(LOG_FILE) == 0 && stat(LOG_FILE, &status) == -1 && errno == ENOENT,
          "unlink of the log, then stat: ENOENT");
}

/* stdout is the console (semihosting): the line shows in the run's output. */
static void console(void) {
    check(printf("stdout: printf on the console\n") > 0 && fflush(stdout) == 0,
          "printf and fflush on stdout");
}

uint32_t firmware_run(struct rfs_client* client) {
    static struct rfs_files files;
    report_text("firmware stdio: " STDIO_LIBRARY "'s fopen and friends on the board's files");
    check(rfs_files_start(&files, client) == 0, "the file layer started");
    libc_glue_start(&files);
    the_log();
    seeking();
    directories();
    refusals();
    console();
    return report_finish(&report, "firmware stdio");
}
