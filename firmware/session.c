/* SPDX-License-Identifier: MIT */
/* The check session: every command of the protocol against the daemon, each
 * result checked, one line per check. The exit status is 0 only when all
 * held. It works in a directory of its own under the UFS root and leaves it
 * empty. */
#include "client/rfs_client.h"
#include "firmware/clock.h"
#include "firmware/firmware.h"
#include "firmware/memory.h"
#include "firmware/report.h"
#include "firmware/semihosting.h"

/* Drives one RFS client through six groups of checks and turns the outcome into an exit status.
   Control enters at firmware_run, which hands each group the same static session: the client, the
   running report, the count of unanswered calls and one packet buffer. The groups lean on what
   earlier ones left on the daemon's side: the directory comes first, then a file cut to a known
   size, then queries and a walk that expect that size, then the move and removal that clear it all
   away. A refusal is an ordinary answer and often the wanted one; only a lost link ends the
   session early, and only between groups. */
#define WORK_DIR "/cache/ufs/firmware"
#define DATA_FILE WORK_DIR "/data.bin"
#define MOVED_FILE WORK_DIR "/moved.bin"
#define NOTES_FILE WORK_DIR "/notes.txt"
#define SUB_DIR WORK_DIR "/sub"

/* More than two packets' worth, so writes and reads are split by the client's
 * caller as a firmware's would be. */
#define DATA_SIZE 3000u
/* Leaves 3000 - 1000 = 2000 bytes for read_back. write_data fills the file from offset 0, so the
   seek has to land inside written data. */
#define SEEK_OFFSET 1000u
/* Must differ from DATA_SIZE, or the checks after ftrunc could not tell a cut file from an
   untouched one. path_queries and list_walk expect this size too, so it is the data file's size
   until the file is removed. */
#define TRUNCATED_SIZE 1234u

/* The file-type bits of a POSIX mode, in octal: 0100644 & 0170000 gives 0100000, a regular file,
   whatever the permission bits are. */
#define S_IFMT_BITS 0170000u
#define S_IFREG_BITS 0100000u

struct session {
    struct rfs_client* client;
    struct report report;
    uint32_t unanswered; /* calls that got no "OK": the link or the daemon is gone */
    /* Shared by write_data and read_back, so its contents last only until the next packet. One
       packet is the most either of them passes to the client at a time. */
    uint8_t buffer[RFS_MAX_PACKET_DATA];
};

/* Every call's result passes here. */
static int noted(struct session* s, int result) {
    /* RFS_FAILED is left out on purpose: it means the daemon did answer, and many checks want
       exactly that. */
    if (result == RFS_NO_ACK || result == RFS_TRANSPORT) {
        ++s->unanswered;
    }
    /* Handed back unchanged, so a call can be wrapped in noted() where its result is used. */
    return result;
}

/* A call that should end with `wanted`. */
static bool expect_result(struct session* s, const char* what, int result, int wanted) {
    noted(s, result);
    struct line detail;
    line_begin(&detail);
    /* The detail stays empty when the result is the wanted one, so a refusal that was asked for
       adds no text to its line. */
    if (result != wanted) {
        line_add_result(&detail, result);
        line_add(&detail, ", wanted ");
        line_add_result(&detail, wanted);
    }
    return report_check(&s->report, result == wanted, what, &detail);
}

/* A call that should end with `wanted_result` and give `wanted`. */
static bool expect_answer(struct session* s, const char* what, int result, int wanted_result,
                          int64_t got, int64_t wanted) {
    noted(s, result);
    struct line detail;
    line_begin(&detail);
    /* With the wrong result the value means nothing, so only the results are shown. With the right
       one the value is always shown, and the wanted value only when they differ: 2999 against 3000
       gives "2999, wanted 3000". */
    if (result != wanted_result) {
        line_add_result(&detail, result);
        line_add(&detail, ", wanted ");
        line_add_result(&detail, wanted_result);
    } else {
        line_add_signed(&detail, got);
        if (got != wanted) {
            line_add(&detail, ", wanted ");
            line_add_signed(&detail, wanted);
        }
    }
    return report_check(&s->report, result == wanted_result && got == wanted, what, &detail);
}

/* A call that should succeed and give `wanted`. */
static bool expect_value(struct session* s, const char* what, int result, int64_t got,
                         int64_t wanted) {
    return expect_answer(s, what, result, RFS_OK, got, wanted);
}

/* A call the service should refuse with the failure value `wanted`. */
static bool expect_refusal(struct session* s, const char* what, int result, int64_t got,
                           int64_t wanted) {
    return expect_answer(s, what, result, RFS_FAILED, got, wanted);
}

/* Writes DATA_SIZE bytes of the pattern, a packet at a time. */
static void write_data(struct session* s, int32_t fd) {
    struct line detail;
    line_begin(&detail);
    uint32_t offset = 0;
    uint32_t packets = 0;
    int result = RFS_OK;
    while (offset < DATA_SIZE && result == RFS_OK) {
        /* What is left, capped at one packet. If the cap were 1024 bytes, the 3000 would go out as
           1024, 1024 and 952. */
        uint32_t count = DATA_SIZE - offset;
        if (count > RFS_MAX_PACKET_DATA) {
            count = RFS_MAX_PACKET_DATA;
        }
        for (uint32_t i = 0; i < count; ++i) {
            /* The pattern follows the offset in the file, not the place in the buffer, so
               read_back can check from any offset without a copy of what was written. */
            s->buffer[i] = firmware_pattern_byte(offset + i);
        }
        /* No valid count is -1, so a call that reports success without setting it shows up as a
           short write. */
        int32_t written = -1;
        result = rfs_write(s->client, fd, s->buffer, count, &written);
        /* Leaving here keeps result at RFS_OK but skips the advance of offset, which therefore
           stays below DATA_SIZE and fails the check below. */
        if (result == RFS_OK && written != (int32_t)count) {
            line_add(&detail, "short write: ");
            line_add_signed(&detail, written);
            line_add(&detail, " of ");
            line_add_unsigned(&detail, count);
            break;
        }
        /* Also runs after a failed call, so offset may reach DATA_SIZE although the last packet
           was lost; the final check tests result as well for that reason. */
        offset += count;
        ++packets;
    }
    /* Once is enough for the whole loop, since it ends at the first result other than RFS_OK. */
    if (noted(s, result) != RFS_OK) {
        line_add_result(&detail, result);
    } else if (detail.length == 0) {
        line_add_unsigned(&detail, offset);
        line_add(&detail, " bytes in ");
        line_add_unsigned(&detail, packets);
        line_add(&detail, " packets");
    }
    report_check(&s->report, result == RFS_OK && offset == DATA_SIZE, "write", &detail);
}

/* Reads from SEEK_OFFSET to the end, compares with the pattern, and expects
 * the end of the file after it. */
static void read_back(struct session* s, int32_t fd) {
    struct line detail;
    line_begin(&detail);
    /* Only tracks the position for the comparison; rfs_read takes no offset. The caller must have
       moved the descriptor to SEEK_OFFSET just before. */
    uint32_t offset = SEEK_OFFSET;
    bool same = true;
    int result = RFS_OK;
    uint32_t got = 0;
    do {
        result = rfs_read(s->client, fd, s->buffer, RFS_MAX_PACKET_DATA, &got);
        /* The buffer is compared only after a successful read, and the scan stops at the first
           difference so that the detail names a single byte. */
        for (uint32_t i = 0; result == RFS_OK && i < got && same; ++i) {
            if (s->buffer[i] != firmware_pattern_byte(offset + i)) {
                same = false;
                line_add(&detail, "byte at ");
                line_add_unsigned(&detail, offset + i);
                line_add(&detail, " differs");
            }
        }
        offset += got;
    } while (result == RFS_OK && same && got != 0 && offset <= DATA_SIZE);
    if (noted(s, result) != RFS_OK) {
        line_add_result(&detail, result);
    } else if (same) {
        line_add_unsigned(&detail, offset - SEEK_OFFSET);
        line_add(&detail, " bytes from offset ");
        line_add_unsigned(&detail, SEEK_OFFSET);
        line_add(&detail, " as written, then the end of the file");
    }
    /* got == 0 shows that the last read met the end of the file, and the offset shows that it came
       at byte 3000. The loop goes on at offset == DATA_SIZE precisely to make that last, empty
       read; a longer file pushes offset past the limit and ends it. */
    report_check(&s->report, result == RFS_OK && same && offset == DATA_SIZE && got == 0,
                 "read back and compare", &detail);
}

/* The descriptor commands on a file made for the purpose. */
static void descriptor_commands(struct session* s) {
    int32_t fd = RFS_OPEN_FAILED;
    const int opened =
        rfs_open(s->client, DATA_FILE, RFS_OPEN_RDWR | RFS_OPEN_CREAT | RFS_OPEN_TRUNC, 0644, &fd);
    /* Without a descriptor none of the calls below has anything to work on. */
    if (!expect_result(s, "open " DATA_FILE " with create", opened, RFS_OK)) {
        return;
    }
    write_data(s, fd);
    int32_t value = -1;
    expect_value(s, "fsize of the open file", rfs_fsize(s->client, fd, &value), value, DATA_SIZE);
    expect_value(s, "lseek to an offset from the start",
                 rfs_lseek(s->client, fd, SEEK_OFFSET, RFS_WHENCE_SET, &value), value, SEEK_OFFSET);
    read_back(s, fd);
    expect_value(s, "lseek from the end", rfs_lseek(s->client, fd, -100, RFS_WHENCE_END, &value),
                 value, DATA_SIZE - 100);
    expect_result(s, "ftrunc", rfs_ftrunc(s->client, fd, TRUNCATED_SIZE), RFS_OK);
    expect_value(s, "fsize after ftrunc", rfs_fsize(s->client, fd, &value), value, TRUNCATED_SIZE);
    expect_result(s, "flush", rfs_flush(s->client, fd), RFS_OK);
    expect_result(s, "close", rfs_close(s->client, fd), RFS_OK);
    /* The session opens nothing between the two closes, so the number cannot have been given to
       another file of its own. */
    expect_result(s, "close refused for a descriptor closed already", rfs_close(s->client, fd),
                  RFS_FAILED);
}

/* Expects the data file closed, at TRUNCATED_SIZE and still under its first name, as
   descriptor_commands leaves it. */
static void path_queries(struct session* s) {
    int32_t size = -1;
    expect_value(s, "path fsize " DATA_FILE, rfs_path_fsize(s->client, DATA_FILE, &size), size,
                 TRUNCATED_SIZE);

    struct rfs_stat_record status;
    /* Zeroed so that a success that filled in nothing fails on the size, 0 against 1234. */
    memset(&status, 0, sizeof status);
    const int stat_result = noted(s, rfs_stat(s->client, DATA_FILE, &status));
    struct line detail;
    line_begin(&detail);
    if (stat_result != RFS_OK) {
        line_add_result(&detail, stat_result);
    } else {
        line_add(&detail, "size ");
        line_add_unsigned(&detail, status.size);
        line_add(&detail, ", mode ");
        line_add_octal(&detail, status.mode);
    }
    report_check(&s->report,
                 stat_result == RFS_OK && status.size == TRUNCATED_SIZE &&
                     (status.mode & S_IFMT_BITS) == S_IFREG_BITS,
                 "stat: a regular file of the truncated size", &detail);

    struct rfs_statfs_record record;
    memset(&record, 0, sizeof record);
    const int statfs_result = noted(s, rfs_statfs(s->client, "/cache/ufs", &record));
    line_begin(&detail);
    if (statfs_result != RFS_OK) {
        line_add_result(&detail, statfs_result);
    } else {
        line_add(&detail, "block size ");
        line_add_unsigned(&detail, record.bsize);
        line_add(&detail, ", ");
        line_add_unsigned(&detail, record.bfree);
        line_add(&detail, " of ");
        line_add_unsigned(&detail, record.blocks);
        line_add(&detail, " blocks free");
    }
    /* The figures depend on the host's file system, so only what holds for any usable one is
       required: sizes above zero and no more blocks free than there are. */
    report_check(&s->report,
                 statfs_result == RFS_OK && record.bsize > 0 && record.blocks > 0 &&
                     record.bfree <= record.blocks,
                 "statfs /cache/ufs", &detail);

    expect_result(s, "find " DATA_FILE, rfs_find(s->client, DATA_FILE), RFS_OK);
}

/* The walk of WORK_DIR must give each of its three entries once, and the
 * data file with its size. */
static void list_walk(struct session* s) {
    int32_t fd = RFS_OPEN_FAILED;
    /* The chain stops at the first failure, so rfs_close is never given a descriptor from a failed
       open. */
    bool made =
        rfs_open(s->client, NOTES_FILE, RFS_OPEN_WRONLY | RFS_OPEN_CREAT, 0644, &fd) == RFS_OK &&
        rfs_close(s->client, fd) == RFS_OK;
    made = made && rfs_mkdir(s->client, SUB_DIR) == RFS_OK;
    if (!expect_result(s, "a file and a directory made for the walk", made ? RFS_OK : RFS_FAILED,
                       RFS_OK)) {
        return;
    }

    static const char* const names[] = {"data.bin", "notes.txt", "sub"};
    /* Counts rather than flags, indexed like names: an entry listed twice gives 2 and fails the
       check. */
    uint32_t seen[3] = {0, 0, 0};
    uint32_t others = 0;
    uint32_t data_size = 0;
    struct line detail;
    line_begin(&detail);
    struct rfs_list_walk walk;
    struct rfs_list_entry entry;
    int result = rfs_list_begin(s->client, &walk, WORK_DIR);
    /* The walk ends on a failed call or on a successful one with an empty name, which marks the
       end. Assigning inside the condition keeps the last result for the check after the loop. */
    while (result == RFS_OK && (result = rfs_list_next(s->client, &walk, &entry)) == RFS_OK &&
           entry.name_length != 0) {
        line_add(&detail, detail.length == 0 ? "" : " ");
        line_add(&detail, entry.name);
        bool known = false;
        for (size_t i = 0; i < 3; ++i) {
            /* Equal lengths are required first, so memcmp stays within both names and a longer
               name that merely starts with "sub" does not match. */
            if (strlen(names[i]) == entry.name_length &&
                memcmp(names[i], entry.name, entry.name_length) == 0) {
                ++seen[i];
                known = true;
                if (i == 0) {
                    data_size = entry.size;
                }
            }
        }
        /* Any other name, "." and ".." included, fails the check. */
        others += known ? 0u : 1u;
    }
    if (noted(s, result) != RFS_OK) {
        line_add(&detail, " then ");
        line_add_result(&detail, result);
    }
    report_check(&s->report,
                 result == RFS_OK && walk.finished && seen[0] == 1 && seen[1] == 1 &&
                     seen[2] == 1 && others == 0 && data_size == TRUNCATED_SIZE,
                 "list walk of " WORK_DIR ": data.bin notes.txt sub, once each", &detail);
}

/* The steps build on each other: the move retires the old name, chdir gives the relative find its
   base, and the wildcard removal then has a file under its new name, another file and a directory
   to clear. */
static void path_changes(struct session* s) {
    expect_result(s, "move data.bin to moved.bin", rfs_move(s->client, DATA_FILE, MOVED_FILE),
                  RFS_OK);
    expect_result(s, "find refused for the moved file's old name", rfs_find(s->client, DATA_FILE),
                  RFS_FAILED);

    struct rfs_path directory;
    memset(&directory, 0, sizeof directory);
    const int changed = noted(s, rfs_chdir(s->client, WORK_DIR, &directory));
    struct line detail;
    line_begin(&detail);
    if (changed != RFS_OK) {
        line_add_result(&detail, changed);
    } else {
        line_add(&detail, directory.text);
    }
    /* The daemon's answer is expected with a closing slash: "/cache/ufs/firmware/". */
    report_check(&s->report, changed == RFS_OK && strcmp(directory.text, WORK_DIR "/") == 0,
                 "chdir " WORK_DIR, &detail);
    expect_result(s, "find moved.bin relative to the working directory",
                  rfs_find(s->client, "moved.bin"), RFS_OK);

    expect_result(s, "remove " WORK_DIR "/*", rfs_remove(s->client, WORK_DIR "/*"), RFS_OK);
    expect_result(s, "find refused for a removed file", rfs_find(s->client, MOVED_FILE),
                  RFS_FAILED);
    expect_result(s, "find refused for a removed directory", rfs_find(s->client, SUB_DIR),
                  RFS_FAILED);
    expect_result(s, "find " WORK_DIR ": remove keeps the directory itself",
                  rfs_find(s->client, WORK_DIR), RFS_OK);
}

/* What the service refuses, answered with its failure values. */
static void refusals(struct session* s) {
    int32_t fd = 0;
    expect_refusal(s, "open refused for a missing file",
                   rfs_open(s->client, WORK_DIR "/missing", RFS_OPEN_RDONLY, 0, &fd), fd,
                   RFS_OPEN_FAILED);
    struct rfs_stat_record status;
    /* Filled with ones, unlike the record in path_queries, so the zeros checked below can only
       have been written by the call. */
    memset(&status, 0xff, sizeof status);
    const int stat_result = noted(s, rfs_stat(s->client, WORK_DIR "/missing", &status));
    report_check(&s->report, stat_result == RFS_FAILED && status.size == 0 && status.mode == 0,
                 "stat refused for a missing file, with the zero record", NULL);
    expect_result(s, "mkdir refused under /media/sdcard with no card",
                  rfs_mkdir(s->client, "/media/sdcard/firmware"), RFS_FAILED);
    int32_t size = 0;
    expect_refusal(s, "path fsize refused under /media/sdcard with no card",
                   rfs_path_fsize(s->client, "/media/sdcard/any", &size), size, -1);
}

/* The client's time-outs and the list walk's idle rule rest on the board's
 * clock (SysTick on the Cortex-M3, mtime on the virt board): it must count.
 * How fast it counts against the host's is a figure, printed and not judged:
 * on a busy host QEMU's timers fall behind the host's clock. */
static void clock_rate(struct session* s, uint32_t start_ms, uint32_t start_host_ms) {
    /* Unsigned subtraction stays right when the counter wraps between the readings: from
       0xFFFFFFF0 to 0x10 is 0x20, or 32 ms. */
    const uint32_t board_ms = clock_now_ms() - start_ms;
    struct line line;
    line_begin(&line);
    line_add(&line, "clock: ");
    line_add_unsigned(&line, board_ms);
    line_add(&line, " ms on the board, ");
    line_add_unsigned(&line, semihosting_host_ms() - start_host_ms);
    line_add(&line, " ms on the host");
    line_print(&line);
    report_check(&s->report, board_ms > 0u, "the board's clock counts through the session", NULL);
}

static void directories(struct session* s) {
    /* Wants success, so the directory must not exist when the session starts. The session empties
       it at the end but does not remove it. */
    expect_result(s, "mkdir " WORK_DIR, rfs_mkdir(s->client, WORK_DIR), RFS_OK);
    expect_result(s, "mkdir refused for a directory that exists", rfs_mkdir(s->client, WORK_DIR),
                  RFS_FAILED);
}

uint32_t firmware_run(struct rfs_client* client) {
    /* Static storage starts the report and the unanswered count at zero and keeps the packet
       buffer off the stack. A second call in the same run would carry on from the old counts. */
    static struct session s;
    s.client = client;
    report_text("firmware session: every command against the daemon");
    const uint32_t start_ms = clock_now_ms();
    const uint32_t start_host_ms = semihosting_host_ms();

    /* The order is part of the checks: list_walk, for one, looks for data.bin and so must run
       before path_changes renames it. */
    static void (*const groups[])(struct session*) = {
        directories, descriptor_commands, path_queries, list_walk, path_changes, refusals,
    };
    for (size_t i = 0; i < sizeof groups / sizeof groups[0]; ++i) {
        groups[i](&s);
        /* Each further call would wait out its whole time-out. */
        if (s.unanswered > 0) {
            report_text("no answer from the daemon: the session stops here");
            /* Setting the lowest bit keeps the status from being 0, whatever the report returns
               for the checks made so far. */
            return report_finish(&s.report, "firmware session") | 1u;
        }
    }
    clock_rate(&s, start_ms, start_host_ms);

    struct line line;
    line_begin(&line);
    line_add(&line, "session took ");
    line_add_unsigned(&line, clock_now_ms() - start_ms);
    line_add(&line, " ms");
    line_print(&line);
    return report_finish(&s.report, "firmware session");
}
