/* SPDX-License-Identifier: MIT */
/* A data logger that outlives its service: one numbered record per tick
 * appended to a log on the board through the file layer. When the service
 * goes (its daemon killed and started again, the Linux side rebooted) or
 * this firmware starts again on a log that holds records, the logger opens
 * the log anew, learns from its last record where it stopped and goes on
 * with the next number: a record whose write went out just before the
 * fault is found in the log or written then, never both. The log is always
 * records 1 to n, "record 000001\n" first; the last one read back decides
 * where to go on. The run ends once LOGGER_RECORDS are in the log, with the
 * whole log read back and compared; its lines (one per record, one per
 * fault and resumption) are the harness's view of it. */
#include "client/rfs_file.h"
#include "firmware/clock.h"
#include "firmware/firmware.h"
#include "firmware/report.h"

#define LOG_PATH "/cache/ufs/logger.log"
#ifndef LOGGER_RECORDS
#define LOGGER_RECORDS 500u
#endif
#define TICK_MS 50u
#define RECORD_SIZE 14u /* "record 000123\n" */
#define DIGITS 6u
#define PREFIX "record "
#define PREFIX_SIZE 7u
/* While the service is away the log is opened again every PAUSE_MS; after
 * AWAY_LIMIT_MS of the board's clock without it the logger gives up. */
#define PAUSE_MS 1000u
#define AWAY_LIMIT_MS (20u * 60u * 1000u)
/* A service that fails each write again after each reopen is not one to
 * wait for. */
#define FAULT_LIMIT 50u

static struct rfs_files files;
static struct report report;

static void add_file_result(struct line* line, int result) {
    line_add_signed(line, result);
    line_add(line, " (");
    line_add(line, rfs_file_result_name(result));
    line_add(line, ")");
}

static void add_number(struct line* line, uint32_t number) {
    char digits[DIGITS + 1];
    for (uint32_t i = 0; i < DIGITS; ++i) {
        digits[DIGITS - 1 - i] = (char)('0' + number % 10u);
        number /= 10u;
    }
    digits[DIGITS] = '\0';
    line_add(line, digits);
}

static void make_record(uint32_t number, char* out) {
    for (uint32_t i = 0; i < PREFIX_SIZE; ++i) {
        out[i] = PREFIX[i];
    }
    for (uint32_t i = 0; i < DIGITS; ++i) {
        out[PREFIX_SIZE + DIGITS - 1 - i] = (char)('0' + number % 10u);
        number /= 10u;
    }
    out[RECORD_SIZE - 1] = '\n';
}

/* The record's number, or 0 when the bytes are no record. */
static uint32_t record_number(const char* record) {
    for (uint32_t i = 0; i < PREFIX_SIZE; ++i) {
        if (record[i] != PREFIX[i]) {
            return 0;
        }
    }
    if (record[RECORD_SIZE - 1] != '\n') {
        return 0;
    }
    uint32_t number = 0;
    for (uint32_t i = PREFIX_SIZE; i < PREFIX_SIZE + DIGITS; ++i) {
        if (record[i] < '0' || record[i] > '9') {
            return 0;
        }
        number = number * 10u + (uint32_t)(record[i] - '0');
    }
    return number;
}

static void wait_ms(uint32_t ms) {
    const uint32_t start = clock_now_ms();
    while (clock_now_ms() - start < ms) {
    }
}

/* Where the log ends: the number of its last record (0 for an empty log),
 * or a negative result. A tail shorter than a record (a write cut short)
 * is cut off, so that record is written again whole. */
static int32_t last_record(int log) {
    int32_t size = rfs_file_size(&files, log);
    if (size < 0) {
        return size;
    }
    const uint32_t torn = (uint32_t)size % RECORD_SIZE;
    if (torn != 0) {
        struct line line;
        line_begin(&line);
        line_add(&line, "the log ends in ");
        line_add_unsigned(&line, torn);
        line_add(&line, " bytes of a record: cut off");
        line_print(&line);
        size -= (int32_t)torn;
        const int cut = rfs_file_truncate(&files, log, (uint32_t)size);
        if (cut != RFS_OK) {
            return cut;
        }
    }
    if (size == 0) {
        return 0;
    }
    const int32_t at = rfs_file_seek(&files, log, size - (int32_t)RECORD_SIZE, RFS_WHENCE_SET);
    if (at < 0) {
        return at;
    }
    char record[RECORD_SIZE];
    const int32_t got = rfs_file_read(&files, log, record, RECORD_SIZE);
    if (got < 0) {
        return got;
    }
    const uint32_t number = got == (int32_t)RECORD_SIZE ? record_number(record) : 0u;
    struct line detail;
    line_begin(&detail);
    line_add(&detail, "record ");
    add_number(&detail, number);
    line_add(&detail, " at offset ");
    line_add_signed(&detail, at);
    /* Records 1 to n, each RECORD_SIZE bytes: the last one's number is n. */
    if (!report_check(&report, number != 0 && number == (uint32_t)size / RECORD_SIZE,
                      "the log's last record is in its place", &detail)) {
        return RFS_FILE_MISMATCH;
    }
    return (int32_t)number;
}

/* Refusals that waiting does not cure. */
static bool lasting(int result) {
    return result == RFS_FILE_NO_PATH || result == RFS_FILE_IS_DIRECTORY ||
           result == RFS_FILE_DENIED || result == RFS_FILE_NO_CARD || result == RFS_FILE_MISMATCH;
}

/* Opens the log until the service answers and says where it ends; *log is
 * the handle, the return value the last record's number or a negative
 * result when the logger gives up. */
static int32_t open_log(int* log) {
    const uint32_t start = clock_now_ms();
    uint32_t attempts = 0;
    int32_t last = RFS_NO_ACK;
    for (;;) {
        ++attempts;
        *log =
            rfs_file_open(&files, LOG_PATH, RFS_OPEN_RDWR | RFS_OPEN_CREAT | RFS_OPEN_APPEND, 0644);
        last = *log >= 0 ? last_record(*log) : *log;
        if (last >= 0) {
            break;
        }
        if (*log >= 0) {
            rfs_file_close(&files, *log);
        }
        struct line line;
        line_begin(&line);
        line_add(&line, "the log did not open (attempt ");
        line_add_unsigned(&line, attempts);
        line_add(&line, "): ");
        add_file_result(&line, last);
        line_print(&line);
        if (lasting(last) || clock_now_ms() - start > AWAY_LIMIT_MS) {
            report_check(&report, false, "the log opened again within the limit", &line);
            return last;
        }
        wait_ms(PAUSE_MS);
    }
    return last;
}

/* The whole log: records 1 to LOGGER_RECORDS, each once, in order. */
static void read_back(int log) {
    int32_t at = rfs_file_seek(&files, log, 0, RFS_WHENCE_SET);
    char chunk[RECORD_SIZE * 32u];
    uint32_t held = 0; /* bytes in chunk not yet compared */
    uint32_t number = 0;
    int32_t got = at < 0 ? at : 1;
    bool same = true;
    while (same && got > 0) {
        got = rfs_file_read(&files, log, chunk + held, sizeof chunk - held);
        held += got > 0 ? (uint32_t)got : 0u;
        uint32_t used = 0;
        for (; same && held - used >= RECORD_SIZE; used += RECORD_SIZE) {
            same = record_number(chunk + used) == number + 1u;
            number += same ? 1u : 0u;
        }
        for (uint32_t i = used; i < held; ++i) {
            chunk[i - used] = chunk[i];
        }
        held -= used;
    }
    struct line detail;
    line_begin(&detail);
    line_add(&detail, "records 1 to ");
    line_add_unsigned(&detail, number);
    if (got < 0) {
        line_add(&detail, ", then ");
        add_file_result(&detail, got);
    } else if (!same || held != 0) {
        line_add(&detail, ", then something else");
    }
    report_check(&report, got == 0 && same && held == 0 && number == LOGGER_RECORDS,
                 "the log holds every record once, in order", &detail);
}

uint32_t firmware_run(struct rfs_client* client) {
    struct line line;
    line_begin(&line);
    line_add(&line, "firmware logger: ");
    line_add_unsigned(&line, LOGGER_RECORDS);
    line_add(&line, " records to " LOG_PATH ", one each ");
    line_add_unsigned(&line, TICK_MS);
    line_add(&line, " ms");
    line_print(&line);
    rfs_files_start(&files, client);
    int log = -1;
    int32_t last = open_log(&log);
    if (last < 0) {
        return report_finish(&report, "firmware logger");
    }
    line_begin(&line);
    line_add(&line, "started: the log ends at record ");
    add_number(&line, (uint32_t)last);
    line_add(&line, ", going on with record ");
    add_number(&line, (uint32_t)last + 1u);
    line_print(&line);

    uint32_t next = (uint32_t)last + 1u;
    uint32_t faults = 0;
    char record[RECORD_SIZE];
    while (next <= LOGGER_RECORDS) {
        wait_ms(TICK_MS);
        make_record(next, record);
        const int32_t written = rfs_file_write(&files, log, record, RECORD_SIZE);
        if (written == (int32_t)RECORD_SIZE) {
            line_begin(&line);
            line_add(&line, "logged record ");
            add_number(&line, next);
            line_print(&line);
            ++next;
            continue;
        }
        struct line detail;
        line_begin(&detail);
        line_add(&detail, "record ");
        add_number(&detail, next);
        line_add(&detail, ": ");
        add_file_result(&detail, written);
        /* Refused by a service that is still there (a full disk): no
         * reopen cures that. */
        if (written == RFS_FAILED || ++faults > FAULT_LIMIT) {
            report_check(&report, false, "a record appended", &detail);
            return report_finish(&report, "firmware logger");
        }
        /* The service restarted (its descriptor is gone), went quiet, or
         * took part of the record: the outcome of this write is for the
         * log to tell. */
        line_begin(&line);
        line_add(&line,
                 written == RFS_FILE_RESTARTED ? "the service restarted" : "lost the service");
        line_add(&line, " at record ");
        add_number(&line, next);
        line_add(&line, ": ");
        if (written >= 0) {
            line_add(&line, "a write of ");
            line_add_signed(&line, written);
            line_add(&line, " bytes");
        } else {
            add_file_result(&line, written);
        }
        line_print(&line);
        rfs_file_close(&files, log); /* the entry is free whatever the service says */
        last = open_log(&log);
        if (last < 0) {
            return report_finish(&report, "firmware logger");
        }
        line_begin(&detail);
        line_add(&detail, "the log ends at record ");
        add_number(&detail, (uint32_t)last);
        line_add(&detail, (uint32_t)last == next ? ": its write landed before the fault"
                                                 : ": its write did not land");
        /* The record under way is in the log or not; any other end would be
         * a lost record or one nobody wrote. */
        if (!report_check(&report, (uint32_t)last == next || (uint32_t)last + 1u == next,
                          "the log ends at the record before the fault or at its own", &detail)) {
            return report_finish(&report, "firmware logger");
        }
        next = (uint32_t)last + 1u;
        line_begin(&line);
        line_add(&line, "resumed after fault ");
        line_add_unsigned(&line, faults);
        line_add(&line, ": going on with record ");
        add_number(&line, next);
        line_print(&line);
    }
    read_back(log);
    report_check(&report, rfs_file_close(&files, log) == RFS_OK, "the log closed", NULL);
    line_begin(&line);
    line_add(&line, "faults survived: ");
    line_add_unsigned(&line, faults);
    line_print(&line);
    return report_finish(&report, "firmware logger");
}
