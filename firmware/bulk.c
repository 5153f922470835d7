/* SPDX-License-Identifier: MIT */
/* The bulk transfer: a 256 KiB file written a full packet at a time, then
 * read back and compared, each way timed on SysTick and reported in bytes
 * per second. The pattern is made as it goes, so no 256 KiB buffer is
 * needed. */
#include "client/rfs_client.h"
#include "firmware/clock.h"
#include "firmware/firmware.h"
#include "firmware/report.h"

#define BULK_FILE "/cache/ufs/bulk.bin"
#define BULK_SIZE (256u * 1024u)

/* Shared by both directions, which run one after the other; being static, it takes no stack. */
static uint8_t buffer[RFS_MAX_PACKET_DATA];

/* The check passes only if the data held, the last call succeeded and exactly BULK_SIZE bytes
   moved. */
static void report_rate(struct report* report, const char* what, int result, uint32_t bytes,
                        uint32_t elapsed_ms, bool held) {
    struct line detail;
    line_begin(&detail);
    line_add_unsigned(&detail, bytes);
    line_add(&detail, " bytes in ");
    line_add_unsigned(&detail, elapsed_ms);
    line_add(&detail, " ms, ");
    /* The product is taken in 64 bits, as 32 would overflow beyond 4294967 bytes. 262144 bytes in
       2000 ms give 131072 bytes/s; a time of 0 ms gives 0 instead of a division by zero. */
    line_add_unsigned(&detail, elapsed_ms == 0 ? 0u : (uint64_t)bytes * 1000u / elapsed_ms);
    line_add(&detail, " bytes/s");
    if (result != RFS_OK) {
        line_add(&detail, ", stopped by ");
        line_add_result(&detail, result);
    }
    report_check(report, held && result == RFS_OK && bytes == BULK_SIZE, what, &detail);
}

static void send_file(struct rfs_client* client, struct report* report, int32_t fd) {
    const uint32_t start = clock_now_ms();
    uint32_t offset = 0;
    int result = RFS_OK;
    bool whole = true;
    /* Stops at the first failed or short write; there is no retry. */
    while (offset < BULK_SIZE && result == RFS_OK && whole) {
        uint32_t count = BULK_SIZE - offset;
        if (count > RFS_MAX_PACKET_DATA) {
            count = RFS_MAX_PACKET_DATA;
        }
        for (uint32_t i = 0; i < count; ++i) {
            buffer[i] = firmware_pattern_byte(offset + i);
        }
        int32_t written = -1;
        result = rfs_write(client, fd, buffer, count, &written);
        /* Only a short count on a successful call clears this. A failed call is reported through
           result instead. */
        whole = result != RFS_OK || written == (int32_t)count;
        offset += result == RFS_OK && written > 0 ? (uint32_t)written : 0u;
    }
    /* The unsigned difference stays right if the millisecond count wraps during the transfer. The
       time includes making the pattern. */
    report_rate(report, "send (write, board to host)", result, offset, clock_now_ms() - start,
                whole);
}

static void receive_file(struct rfs_client* client, struct report* report, int32_t fd) {
    const uint32_t start = clock_now_ms();
    uint32_t offset = 0;
    uint32_t got = 0;
    int result = RFS_OK;
    bool same = true;
    /* Reads until end of file (got of 0) rather than up to BULK_SIZE. At exactly BULK_SIZE one
       more read is made, so a file that is too long pushes offset past the size and fails the
       check in report_rate. */
    do {
        result = rfs_read(client, fd, buffer, RFS_MAX_PACKET_DATA, &got);
        for (uint32_t i = 0; result == RFS_OK && i < got; ++i) {
            /* Once false, same stays false, but reading continues so that the rate still covers
               the whole file. */
            same = same && buffer[i] == firmware_pattern_byte(offset + i);
        }
        offset += result == RFS_OK ? got : 0u;
    } while (result == RFS_OK && got != 0 && offset <= BULK_SIZE);
    report_rate(report, "receive (read, host to board) and compare", result, offset,
                clock_now_ms() - start, same);
}

uint32_t firmware_run(struct rfs_client* client) {
    struct report report = {0, 0};
    struct line title;
    line_begin(&title);
    line_add(&title, "firmware bulk transfer: ");
    line_add_unsigned(&title, BULK_SIZE);
    line_add(&title, " bytes each way");
    line_print(&title);
    int32_t fd = RFS_OPEN_FAILED;
    /* Opened for both reading and writing because one descriptor serves both passes; truncating
       drops leftovers of an earlier run, which would upset the size check. */
    const int opened =
        rfs_open(client, BULK_FILE, RFS_OPEN_RDWR | RFS_OPEN_CREAT | RFS_OPEN_TRUNC, 0644, &fd);
    struct line detail;
    line_begin(&detail);
    line_add_result(&detail, opened);
    if (report_check(&report, opened == RFS_OK, "open " BULK_FILE " with create", &detail)) {
        send_file(client, &report, fd);
        int32_t position = -1;
        /* Writing leaves the position at the end of the file, where the first read would find
           nothing. */
        const int sought = rfs_lseek(client, fd, 0, RFS_WHENCE_SET, &position);
        report_check(&report, sought == RFS_OK && position == 0, "lseek to the start", NULL);
        receive_file(client, &report, fd);
        /* Closing and removing are attempted even if a transfer failed, and each counts as a check
           of its own. */
        report_check(&report, rfs_close(client, fd) == RFS_OK, "close", NULL);
        report_check(&report, rfs_remove(client, BULK_FILE) == RFS_OK, "remove " BULK_FILE, NULL);
    }
    return report_finish(&report, "firmware bulk transfer");
}
