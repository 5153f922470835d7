/* SPDX-License-Identifier: MIT */
/* A logger that a warm reset interrupts (firmware/reset-on-qemu resets the
 * board while it writes): numbered records of a fixed size appended to one
 * log through the file layer, whose table lives in .noinit and so survives
 * the reset with the log's descriptor in it. Each boot starts the table
 * (closing what the run before the reset left open on the service) and
 * goes on from the last whole record the log holds; the last boot reads the
 * log back: every record once, in order, and no descriptor left open. */
#include "client/rfs_file.h"
#include "firmware/firmware.h"
#include "firmware/report.h"

#define LOG_PATH "/cache/ufs/warm-reset.log"
#define RECORDS 400u
#define RECORD_SIZE 16u /* "record 00000123\n" */
#define DIGITS 8u
#define BOOTS_MARKER 0x57524D42u

/* Kept through a warm reset; a cold start finds no marker. */
static struct rfs_files files __attribute__((section(".noinit")));
static struct {
    uint32_t marker;
    uint32_t boots;
    int32_t first_fd; /* the log's descriptor on the first boot: the lowest free one */
} kept __attribute__((section(".noinit")));

static struct report report;

static void check(bool held, const char* what, const struct line* detail) {
    report_check(&report, held, what, detail);
}

static void make_record(uint32_t number, char* out) {
    static const char prefix[] = "record ";
    for (uint32_t i = 0; i < sizeof prefix - 1; ++i) {
        out[i] = prefix[i];
    }
    for (uint32_t i = 0; i < DIGITS; ++i) {
        out[sizeof prefix - 1 + DIGITS - 1 - i] = (char)('0' + number % 10u);
        number /= 10u;
    }
    out[RECORD_SIZE - 1] = '\n';
}

static bool same(const char* a, const char* b, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

/* Appends the records from the log's end on; false when a write failed. */
static bool append_records(bool cold) {
    const int log = rfs_file_open(
        &files, LOG_PATH,
        RFS_OPEN_WRONLY | RFS_OPEN_CREAT | RFS_OPEN_APPEND | (cold ? RFS_OPEN_TRUNC : 0u), 0644);
    struct line detail;
    line_begin(&detail);
    line_add_result(&detail, log);
    check(log >= 0, "the log opened", &detail);
    if (log < 0) {
        return false;
    }
    if (cold) {
        kept.first_fd = files.file[log].fd;
    }
    const int32_t size = rfs_file_size(&files, log);
    line_begin(&detail);
    line_add_signed(&detail, size);
    line_add(&detail, " bytes");
    check(size >= 0 && (uint32_t)size % RECORD_SIZE == 0, "the log holds whole records only",
          &detail);
    if (size < 0) {
        return false;
    }
    char record[RECORD_SIZE];
    for (uint32_t number = (uint32_t)size / RECORD_SIZE; number < RECORDS; ++number) {
        make_record(number, record);
        const int32_t written = rfs_file_write(&files, log, record, RECORD_SIZE);
        if (written != (int32_t)RECORD_SIZE) {
            line_begin(&detail);
            line_add(&detail, "record ");
            line_add_unsigned(&detail, number);
            line_add(&detail, ": ");
            line_add_result(&detail, written);
            check(false, "a record appended", &detail);
            return false;
        }
    }
    check(rfs_file_close(&files, log) == RFS_OK, "the log closed", NULL);
    return true;
}

/* Every record once, in order, and the lowest descriptor free again. */
static void read_back(void) {
    const int log = rfs_file_open(&files, LOG_PATH, RFS_OPEN_RDONLY, 0);
    check(log >= 0, "the log opened for reading", NULL);
    if (log < 0) {
        return;
    }
    struct line detail;
    line_begin(&detail);
    line_add(&detail, "its descriptor ");
    line_add_signed(&detail, files.file[log].fd);
    line_add(&detail, ", the first boot's ");
    line_add_signed(&detail, kept.first_fd);
    check(files.file[log].fd == kept.first_fd,
          "no descriptor of a run before a reset is left open on the service", &detail);
    uint32_t number = 0;
    char got[RECORD_SIZE];
    char wanted[RECORD_SIZE];
    int32_t read = 0;
    while ((read = rfs_file_read(&files, log, got, RECORD_SIZE)) == (int32_t)RECORD_SIZE) {
        make_record(number, wanted);
        if (!same(got, wanted, RECORD_SIZE)) {
            break;
        }
        ++number;
    }
    line_begin(&detail);
    line_add_unsigned(&detail, number);
    line_add(&detail, " of ");
    line_add_unsigned(&detail, RECORDS);
    check(number == RECORDS && read == 0, "every record once, in order", &detail);
    check(rfs_file_close(&files, log) == RFS_OK, "the log closed", NULL);
}

uint32_t firmware_run(struct rfs_client* client) {
    const bool cold = kept.marker != BOOTS_MARKER;
    if (cold) {
        kept.marker = BOOTS_MARKER;
        kept.boots = 0;
        files.marker = 0; /* whatever the memory held: no table */
    }
    ++kept.boots;
    const int closed = rfs_files_start(&files, client);
    struct line detail;
    line_begin(&detail);
    line_add(&detail, "boot ");
    line_add_unsigned(&detail, kept.boots);
    line_add(&detail, cold ? " (cold)" : " (warm)");
    line_add(&detail, ": the table closed ");
    line_add_signed(&detail, closed);
    line_add(&detail, " descriptors of the run before");
    line_print(&detail);
    /* The reset came while the log was open: the table, kept, lists it. */
    check(cold ? closed == 0 : closed == 1,
          cold ? "a cold start lists nothing" : "the table survived the warm reset", NULL);
    if (append_records(cold)) {
        read_back();
    }
    return report_finish(&report, "firmware warm reset");
}
