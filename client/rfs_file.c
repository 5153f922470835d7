/* SPDX-License-Identifier: MIT */
/* The file layer: open files with their positions, chunked reads and writes,
 * and the rules for sending an exchange again (docs/client.md, "Sending
 * again"): a query is sent again as it is; a write first asks the service's
 * position whether it landed; a read goes back to the position this side
 * knows; mkdir asks whether the path is there before it is sent again, and
 * remove after a refusal. */
#include "client/rfs_file.h"

#define RFS_FILES_MARKER 0x46736672u

/* An entry's state bits. */
#define STATE_OPEN RFS_FILE_STATE_OPEN
#define STATE_SYNCED 0x02u  /* the service's position is `position` */
#define STATE_UNKNOWN 0x04u /* a write's outcome is unknown: learn the position, never set it */
#define STATE_APPEND RFS_OPEN_APPEND /* opened with it: the bit of the flags itself */
#define STATE_AT_END 0x10u           /* `position` is the end of the file (append files) */
#define STATE_LOST 0x20u             /* the service restarted: its descriptor is gone */
#define STATE_CLAIMED 0x40u          /* taken by an open still in progress */
#define STATE_SIZED 0x80u            /* `size` is the file's */

#define CREATE_NEW (RFS_OPEN_CREAT | RFS_OPEN_EXCL)

#define MODE_TYPE_BITS 0170000u
#define MODE_DIRECTORY 0040000u

/* The names from RFS_FILE_EXIST down to RFS_FILE_MISMATCH in one text,
 * packed as the core's are (rfs_result.c). */
static const char RFS_FILE_NAMES[] = "exists\0"
                                     "no file\0"
                                     "no path\0"
                                     "no card\0"
                                     "is directory\0"
                                     "denied\0"
                                     "too many\0"
                                     "bad handle\0"
                                     "restarted\0"
                                     "mismatch";

const char* rfs_file_result_name(int result) {
    /* Any value outside the range wraps to a large count. */
    unsigned skip = (unsigned)RFS_FILE_EXIST - (unsigned)result;
    if (skip > (unsigned)(RFS_FILE_EXIST - RFS_FILE_MISMATCH)) {
        return rfs_result_name(result);
    }
    const char* name = RFS_FILE_NAMES;
    while (skip-- > 0) {
        while (*name++ != '\0') {
        }
    }
    return name;
}

/* The link lost or spoilt the answer to a request that may have gone out. */
static bool uncertain(int result) {
    return (result <= RFS_NO_ACK && result >= RFS_TRANSPORT && result != RFS_TOO_LONG) ||
           result == RFS_POSITION_UNKNOWN;
}

/* An exchange lost, to be sent again: counted. (The core's next request
 * begins with a fence that puts the link back in step, and flushes a frame
 * the service may be holding.) */
static void lost(struct rfs_files* files) {
    ++files->retried;
}

/* Makes `call` until its answer is certain, at most RFS_FILE_ATTEMPTS times:
 * for the queries, which change nothing. */
#define RETRIED(files, result, call)                                                               \
    for (unsigned attempt_ = 1; uncertain((result) = (call)) && attempt_ < RFS_FILE_ATTEMPTS;      \
         ++attempt_)                                                                               \
    lost((files))

int rfs_files_start(struct rfs_files* files, struct rfs_client* client) {
    if (files == NULL || client == NULL) {
        return RFS_BAD_ARGUMENT;
    }
    const bool listed = files->marker == RFS_FILES_MARKER;
    files->marker = RFS_FILES_MARKER;
    files->client = client;
    files->walker = NULL;
    files->retried = 0;
    int closed = 0;
    for (int i = 0; i < RFS_FILE_MAX_OPEN; ++i) {
        if (listed && (files->file[i].state & (STATE_OPEN | STATE_LOST)) == STATE_OPEN) {
            closed += rfs_file_close(files, i) == RFS_OK;
        }
        files->file[i].state = 0;
    }
    return closed;
}

/* The service has none of the table's descriptors any more: each file is
 * closed for its caller. */
static void service_restarted(struct rfs_files* files) {
    for (size_t i = 0; i < RFS_FILE_MAX_OPEN; ++i) {
        if (files->file[i].state != 0) {
            files->file[i].state = STATE_OPEN | STATE_LOST;
        }
    }
    files->walker = NULL;
}

/* Why a refused path command failed, by the follow-up queries; `flags` say
 * what it was to do, as an open's do (a mkdir's are RFS_OPEN_CREAT and
 * RFS_OPEN_EXCL, a remove's or a move's none). */
static int reason(struct rfs_files* files, const char* path, uint32_t flags,
                  struct rfs_stat_record* record);

static struct rfs_file* open_file(struct rfs_files* files, int file, int* result) {
    *result = RFS_FILE_BAD_HANDLE;
    if (files == NULL || file < 0 || file >= RFS_FILE_MAX_OPEN ||
        (files->file[file].state & STATE_OPEN) == 0) {
        return NULL;
    }
    if ((files->file[file].state & STATE_LOST) != 0) {
        *result = RFS_FILE_RESTARTED;
        return NULL;
    }
    return &files->file[file];
}

/* One lseek, sent again while lost: a set or end seek lands on the same
 * position however often it is made. */
static int seek_service(struct rfs_files* files, struct rfs_file* f, int32_t offset,
                        int32_t whence) {
    int32_t at = -1;
    int result;
    RETRIED(files, result, rfs_lseek(files->client, f->fd, offset, whence, &at));
    if (result == RFS_OK) {
        f->position = (uint32_t)at;
        f->state = (f->state | STATE_SYNCED) & ~STATE_UNKNOWN;
    }
    return result;
}

/* After the service refused a descriptor command: whether the descriptor is
 * still the service's tells a refusal from a restart. */
static int refused(struct rfs_files* files, struct rfs_file* f) {
    const int result = seek_service(files, f, 0, RFS_WHENCE_CUR);
    if (result == RFS_FAILED) {
        service_restarted(files);
        return RFS_FILE_RESTARTED;
    }
    return result == RFS_OK ? RFS_FAILED : result;
}

/* Brings the service's position to this side's, or this side's to the
 * service's when a write left it unknown, or to the end of the file. */
static int sync_position(struct rfs_files* files, struct rfs_file* f, bool to_end) {
    if (!to_end && (f->state & STATE_SYNCED) != 0) {
        return RFS_OK;
    }
    const int32_t whence = to_end                            ? RFS_WHENCE_END
                           : (f->state & STATE_UNKNOWN) != 0 ? RFS_WHENCE_CUR
                                                             : RFS_WHENCE_SET;
    const int result =
        seek_service(files, f, whence == RFS_WHENCE_SET ? (int32_t)f->position : 0, whence);
    return result == RFS_FAILED ? refused(files, f) : result;
}

/* The table's entries are taken and given back under the transport's lock
 * (when it has one), so that two tasks never take the same one; between
 * exchanges, since the core takes the same lock for each. With a handle:
 * gives it back; with -1: claims a free one and returns it, or -1 when
 * every one is in use. */
static int take(struct rfs_files* files, int file) {
    const struct rfs_transport* link = &files->client->transport;
    if (link->lock != NULL) {
        link->lock(link->user);
    }
    if (file >= 0) {
        files->file[file].state = 0;
    } else {
        /* From the last entry down: none free ends at -1. */
        file = RFS_FILE_MAX_OPEN - 1;
        while (file >= 0 && files->file[file].state != 0) {
            --file;
        }
        if (file >= 0) {
            files->file[file].state = STATE_CLAIMED;
        }
    }
    if (link->unlock != NULL) {
        link->unlock(link->user);
    }
    return file;
}

int rfs_file_open(struct rfs_files* files, const char* path, uint32_t flags, uint32_t mode) {
    if (files == NULL || files->marker != RFS_FILES_MARKER) {
        return RFS_BAD_ARGUMENT;
    }
    const int file = take(files, -1);
    if (file < 0) {
        return RFS_FILE_TOO_MANY;
    }
    struct rfs_file* f = &files->file[file];
    struct rfs_stat_record record;
    int32_t fd = RFS_OPEN_FAILED;
    int result;
    /* An open whose answer was lost may have opened a descriptor the service
     * keeps; sending it again is still the only way to learn one. */
    RETRIED(files, result, rfs_open(files->client, path, flags, mode, &fd));
    if (result != RFS_OK) {
        take(files, file);
        return result != RFS_FAILED ? result : reason(files, path, flags, &record);
    }
    /* A descriptor the table holds already: the service started again and
     * hands out its numbers anew. */
    for (size_t i = 0; i < RFS_FILE_MAX_OPEN; ++i) {
        if ((files->file[i].state & (STATE_OPEN | STATE_LOST)) == STATE_OPEN &&
            files->file[i].fd == fd) {
            service_restarted(files);
        }
    }
    f->fd = fd;
    f->position = 0;
    f->written_count = 0;
    f->state = STATE_OPEN | STATE_SYNCED | (flags & STATE_APPEND);
    return file;
}

/* CRC-32 (the reflected 0xEDB88320 polynomial of zip and Ethernet), bit by
 * bit: no table for a firmware to carry. */
static uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t count) {
    crc = ~crc;
    while (count-- > 0) {
        crc ^= *bytes++;
        for (unsigned bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

/* count bytes written from `at`: the range to verify grows by them when
 * they follow it, or starts with them; the size grows to cover them. */
static void note_written(struct rfs_file* f, uint32_t at, const uint8_t* bytes, uint32_t count) {
    if (f->written_count == 0 || f->written_from + f->written_count != at) {
        f->written_from = at;
        f->written_count = 0;
        f->written_crc = 0;
    }
    f->written_crc = crc32_update(f->written_crc, bytes, count);
    f->written_count += count;
    if (at + count > f->size) {
        f->size = at + count;
    }
}

/* A chunk's most (a packet) is halved after each loss, at most this many
 * times (1,486 bytes down to 92), and doubled again after each success: on
 * a link that spoils bytes, a shorter frame comes through more often. */
#define TRANSFER_HALVINGS 4u

/* A read or a write of any size, a packet at a time. A read lost on the way
 * goes back to where this side is and reads again; a write lost on the way
 * first learns from the service's position whether (and how much of) it
 * landed. */
static int32_t transfer(struct rfs_files* files, int file, uint8_t* bytes, size_t count,
                        bool writing) {
    int result;
    struct rfs_file* f = open_file(files, file, &result);
    if (f == NULL) {
        return result; /* (a NULL buffer the core refuses) */
    }
    size_t done = 0;
    unsigned attempts = 0;
    result = RFS_OK; /* (a count of 0: nothing to do) */
    unsigned halvings = 0;
    while (done < count && done < INT32_MAX - RFS_MAX_PACKET_DATA) {
        /* An append file's writes go to the end: this side's position goes there. */
        result = sync_position(
            files, f, writing && (f->state & (STATE_APPEND | STATE_AT_END)) == STATE_APPEND);
        if (result != RFS_OK) {
            break;
        }
        const uint32_t start = f->position;
        const uint32_t limit = (uint32_t)RFS_MAX_PACKET_DATA >> halvings;
        const uint32_t want = count - done > limit ? limit : (uint32_t)(count - done);
        int32_t moved = 0;
        result = writing ? rfs_write(files->client, f->fd, bytes + done, want, &moved)
                         : rfs_read(files->client, f->fd, bytes + done, want, (uint32_t*)&moved);
        f->state = (f->state & ~STATE_AT_END) | (writing ? STATE_AT_END : 0u);
        uint32_t landed = (uint32_t)moved;
        if (result == RFS_OK) {
            f->position += landed;
            attempts = 0;
            halvings -= halvings != 0;
        } else if (result == RFS_FAILED) {
            result = refused(files, f);
            break;
        } else {
            f->state &= ~STATE_SYNCED;
            f->state |= writing ? STATE_UNKNOWN : 0u;
            if (!uncertain(result) || ++attempts >= RFS_FILE_ATTEMPTS) {
                break;
            }
            lost(files);
            halvings += halvings < TRANSFER_HALVINGS;
            landed = 0;
            if (writing) {
                if ((result = sync_position(files, f, false)) != RFS_OK) {
                    break;
                }
                landed = f->position - start;
                if (f->position < start || landed > want) {
                    result = RFS_POSITION_UNKNOWN; /* not where this write could have left it */
                    break;
                }
            }
        }
        if (writing) {
            note_written(f, start, bytes + done, landed);
        }
        done += landed;
        if (attempts == 0 && landed < want) {
            break; /* answered short: a read's end of the file, a write on a full disk */
        }
    }
    return done > 0 ? (int32_t)done : result;
}

int32_t rfs_file_read(struct rfs_files* files, int file, void* buffer, size_t count) {
    return transfer(files, file, buffer, count, false);
}

int32_t rfs_file_write(struct rfs_files* files, int file, const void* data, size_t count) {
    /* transfer only reads from the bytes when it writes. (The cast through an
     * integer keeps a firmware's -Wcast-qual quiet.) */
    uint8_t* bytes = (uint8_t*)(uintptr_t)data; /* NOLINT(performance-no-int-to-ptr) */
    return transfer(files, file, bytes, count, true);
}

#ifdef RFS_FILE_POLL
/* The non-blocking form of transfer: the same chunks and the same rules, as
 * a machine that rfs_file_poll steps, each exchange started by a builder and
 * stepped by rfs_poll. A read lost on the way goes back to where this side
 * is and reads again; a write lost on the way first learns from the
 * service's position whether (and how much of) it landed. Each lseek is
 * sent again while lost, as seek_service does, and a refusal is told from a
 * restart as refused does. */
enum transfer_stage {
    TRANSFER_NEXT,  /* nothing in flight: the next chunk, or the end */
    TRANSFER_SEEK,  /* the lseek before a chunk */
    TRANSFER_LEARN, /* the lseek after a lost write: did it land? */
    TRANSFER_CHECK, /* the lseek after a refusal: is the descriptor still there? */
    TRANSFER_MOVE,  /* the chunk's read or write */
    TRANSFER_DONE
};

/* Starts the lseek a stage needs: to the end for an append file's write, to
 * this side's position, or the service's asked (after a refusal, or a write
 * whose outcome is unknown). */
static int start_seek(struct rfs_files* files, struct rfs_file_transfer* t, struct rfs_file* f,
                      uint8_t stage) {
    t->stage = stage;
    const int32_t whence =
        stage == TRANSFER_CHECK || (f->state & STATE_UNKNOWN) != 0                 ? RFS_WHENCE_CUR
        : t->writing && (f->state & (STATE_APPEND | STATE_AT_END)) == STATE_APPEND ? RFS_WHENCE_END
                                                                                   : RFS_WHENCE_SET;
    return rfs_start_lseek(files->client, f->fd,
                           whence == RFS_WHENCE_SET ? (int32_t)f->position : 0, whence);
}

static int32_t run(struct rfs_files* files, struct rfs_file_transfer* t) {
    struct rfs_client* client = files->client;
    struct rfs_file* f = &files->file[t->file];
    /* (At the start nothing is in flight: a count of 0 ends at once.) */
    int result = t->stage == TRANSFER_NEXT ? RFS_OK : RFS_MORE;
    while (t->stage != TRANSFER_DONE) {
        const uint8_t stage = t->stage;
        if (stage != TRANSFER_NEXT) {
            if (result == RFS_MORE) {
                result = rfs_poll(client);
            }
            if (result == RFS_MORE) {
                return RFS_MORE;
            }
        }
        int32_t value = 0;
        uint32_t landed = 0;
        if (stage == TRANSFER_MOVE) {
            result = t->writing ? rfs_decode_value(client, result, &value)
                                : rfs_decode_read(client, result, t->bytes + t->done, t->want,
                                                  (uint32_t*)&value);
            f->state = (f->state & ~STATE_AT_END) | (t->writing ? STATE_AT_END : 0u);
            if (result == RFS_OK) {
                landed = (uint32_t)value;
                f->position += landed;
                t->attempts = 0;
                if (t->halvings != 0) {
                    --t->halvings;
                }
            } else if (result == RFS_FAILED) {
                t->tries = 1;
                result = start_seek(files, t, f, TRANSFER_CHECK);
                continue;
            } else {
                f->state &= ~STATE_SYNCED;
                f->state |= t->writing ? STATE_UNKNOWN : 0u;
                if (!uncertain(result) || ++t->attempts >= RFS_FILE_ATTEMPTS) {
                    t->stage = TRANSFER_DONE;
                    break;
                }
                lost(files);
                if (t->halvings < TRANSFER_HALVINGS) {
                    ++t->halvings;
                }
                if (t->writing) {
                    t->tries = 1;
                    result = start_seek(files, t, f, TRANSFER_LEARN);
                    continue;
                }
            }
        } else if (stage != TRANSFER_NEXT) {
            result = rfs_decode_value(client, result, &value);
            if (uncertain(result) && t->tries++ < RFS_FILE_ATTEMPTS - 1) {
                lost(files);
                result = start_seek(files, t, f, stage);
                continue;
            }
            if (result == RFS_OK) {
                f->position = (uint32_t)value;
                f->state = (f->state | STATE_SYNCED) & ~STATE_UNKNOWN;
            }
            if (result == RFS_FAILED && stage != TRANSFER_CHECK) {
                t->tries = 1;
                result = start_seek(files, t, f, TRANSFER_CHECK);
                continue;
            }
            if (stage == TRANSFER_CHECK || result != RFS_OK) {
                if (stage == TRANSFER_CHECK && result == RFS_FAILED) {
                    service_restarted(files);
                    result = RFS_FILE_RESTARTED;
                } else if (result == RFS_OK) {
                    result = RFS_FAILED; /* refused, the descriptor still there */
                }
                t->stage = TRANSFER_DONE;
                break;
            }
            if (stage == TRANSFER_LEARN) {
                landed = f->position - t->start;
                if (f->position < t->start || landed > t->want) {
                    result = RFS_POSITION_UNKNOWN; /* not where this write could have left it */
                    t->stage = TRANSFER_DONE;
                    break;
                }
            }
        }
        if (stage == TRANSFER_MOVE || stage == TRANSFER_LEARN) {
            if (t->writing) {
                note_written(f, t->start, t->bytes + t->done, landed);
            }
            t->done += landed;
            if (t->attempts == 0 && landed < t->want) {
                t->stage = TRANSFER_DONE; /* answered short: a read's end of the file, a write
                                             on a full disk */
                break;
            }
        }
        if (stage != TRANSFER_SEEK) {
            /* The next chunk, or the end. */
            if (t->done >= t->count) { /* (at most INT32_MAX) */
                t->stage = TRANSFER_DONE;
                break;
            }
            /* An append file's writes go to the end: this side's position
             * goes there first. */
            if ((f->state & STATE_SYNCED) == 0 ||
                (t->writing && (f->state & (STATE_APPEND | STATE_AT_END)) == STATE_APPEND)) {
                t->tries = 1;
                result = start_seek(files, t, f, TRANSFER_SEEK);
                continue;
            }
        }
        t->start = f->position;
        const uint32_t limit = (uint32_t)RFS_MAX_PACKET_DATA >> t->halvings;
        t->want = t->count - t->done > limit ? limit : t->count - t->done;
        t->stage = TRANSFER_MOVE;
        result = t->writing ? rfs_start_write(client, f->fd, t->bytes + t->done, t->want)
                            : rfs_start_read(client, f->fd, t->want);
    }
    t->result = t->done > 0 ? (int32_t)t->done : result;
    return t->result;
}

int32_t rfs_file_poll(struct rfs_files* files, struct rfs_file_transfer* transfer) {
    if (files == NULL || transfer == NULL) {
        return RFS_BAD_ARGUMENT;
    }
    return transfer->stage == TRANSFER_DONE ? transfer->result : run(files, transfer);
}

/* Prepares a transfer of the open file. */
static int32_t begin_transfer(struct rfs_files* files, struct rfs_file_transfer* t, int file,
                              uint8_t* bytes, size_t count, bool writing) {
    int result;
    if (open_file(files, file, &result) == NULL || t == NULL) {
        return t == NULL ? RFS_BAD_ARGUMENT : result; /* (a NULL buffer the core refuses) */
    }
    t->bytes = bytes;
    t->count = count > INT32_MAX ? INT32_MAX : (uint32_t)count;
    t->done = 0;
    t->halvings = 0;
    t->file = (uint8_t)file;
    t->writing = writing;
    t->stage = TRANSFER_NEXT;
    t->attempts = 0;
    return run(files, t);
}

int32_t rfs_file_start_read(struct rfs_files* files, struct rfs_file_transfer* transfer, int file,
                            void* buffer, size_t count) {
    return begin_transfer(files, transfer, file, buffer, count, false);
}

int32_t rfs_file_start_write(struct rfs_files* files, struct rfs_file_transfer* transfer, int file,
                             const void* data, size_t count) {
    /* Only read from when it writes. (The cast through an integer keeps a
     * firmware's -Wcast-qual quiet.) */
    uint8_t* bytes = (uint8_t*)(uintptr_t)data; /* NOLINT(performance-no-int-to-ptr) */
    return begin_transfer(files, transfer, file, bytes, count, true);
}
#endif

/* fsize, ftrunc and flush: one exchange each (a lost one may be made
 * again by the caller: none moves a position); a refusal is told from a
 * restart. */
int32_t rfs_file_size(struct rfs_files* files, int file) {
    int result;
    struct rfs_file* f = open_file(files, file, &result);
    if (f == NULL || (f->state & STATE_SIZED) != 0) {
        return f == NULL ? result : (int32_t)f->size; /* a size known: no exchange */
    }
    int32_t size = 0;
    if ((result = rfs_fsize(files->client, f->fd, &size)) != RFS_OK) {
        return result;
    }
    f->size = (uint32_t)size;
    f->state |= STATE_SIZED;
    return size;
}

/* ftrunc (cmd) or flush. (A length above INT32_MAX is sent negative, and
 * refused.) */
static int descriptor_change(struct rfs_files* files, int file, uint8_t cmd, uint32_t length) {
    int result;
    struct rfs_file* f = open_file(files, file, &result);
    if (f == NULL) {
        return result;
    }
    result = cmd == RFS_CMD_FLUSH ? rfs_flush(files->client, f->fd)
                                  : rfs_ftrunc(files->client, f->fd, (int32_t)length);
    if (result == RFS_OK && cmd == RFS_CMD_FTRUNC) {
        f->size = length;
        f->state = (f->state & ~STATE_AT_END) | STATE_SIZED; /* an append goes to the new end */
    }
    return result == RFS_FAILED ? refused(files, f) : result;
}

int rfs_file_truncate(struct rfs_files* files, int file, uint32_t length) {
    return descriptor_change(files, file, RFS_CMD_FTRUNC, length);
}

int rfs_file_sync(struct rfs_files* files, int file) {
    return descriptor_change(files, file, RFS_CMD_FLUSH, 0);
}

/* The read back goes through a buffer this small on the stack: a few
 * exchanges a packet, for a check only links that corrupt need. */
#define RFS_FILE_VERIFY_CHUNK 64u

int rfs_file_verify(struct rfs_files* files, int file) {
    int result;
    struct rfs_file* f = open_file(files, file, &result);
    if (f == NULL) {
        return result;
    }
    /* The range is read from its start; this side's position then goes
     * back, the service's with the next read or write. */
    const uint32_t position = f->position;
    f->position = f->written_from;
    f->state &= ~STATE_SYNCED;
    uint8_t chunk[RFS_FILE_VERIFY_CHUNK];
    uint32_t crc = 0;
    uint32_t done = 0;
    int32_t got = 0;
    while (done < f->written_count) {
        const uint32_t rest = f->written_count - done;
        got = transfer(files, file, chunk, rest < sizeof chunk ? rest : sizeof chunk, false);
        if (got <= 0) {
            break; /* the end of the file (a mismatch), or the link's result */
        }
        crc = crc32_update(crc, chunk, (size_t)got);
        done += (uint32_t)got;
    }
    f->position = position;
    f->state &= ~STATE_SYNCED;
    if (got < 0) {
        return got;
    }
    if (done != f->written_count || crc != f->written_crc) {
        return RFS_FILE_MISMATCH;
    }
    f->written_count = 0; /* verified: a write behind it starts the next range */
    return RFS_OK;
}

int32_t rfs_file_seek(struct rfs_files* files, int file, int32_t offset, int32_t whence) {
    int result;
    struct rfs_file* f = open_file(files, file, &result);
    if (f == NULL) {
        return result;
    }
    f->state &= ~STATE_AT_END;
    if (whence == RFS_WHENCE_END) {
        result = seek_service(files, f, offset, RFS_WHENCE_END);
        /* A refusal: a position before the start, or a descriptor gone. */
        return result == RFS_OK       ? (int32_t)f->position
               : result == RFS_FAILED ? refused(files, f)
                                      : result;
    }
    if (whence == RFS_WHENCE_CUR && (result = sync_position(files, f, false)) != RFS_OK) {
        return result;
    }
    /* Positions stay within 0 to INT32_MAX. */
    const uint32_t target = (whence == RFS_WHENCE_CUR ? f->position : 0u) + (uint32_t)offset;
    if ((whence != RFS_WHENCE_SET && whence != RFS_WHENCE_CUR) || target > INT32_MAX) {
        return RFS_BAD_ARGUMENT;
    }
    /* Made with the next read or write. */
    if (target != f->position) {
        f->position = target;
        f->state &= ~STATE_SYNCED;
    }
    return (int32_t)target;
}

int rfs_file_close(struct rfs_files* files, int file) {
    int result;
    if (open_file(files, file, &result) == NULL && result != RFS_FILE_RESTARTED) {
        return result;
    }
    /* The entry is given back first: once the service closed the
     * descriptor, another task's open may get its number, and must not find
     * it in the table still. One the service lost is closed already. */
    const int32_t fd = files->file[file].fd;
    take(files, file);
    if (result == RFS_FILE_RESTARTED) {
        return RFS_OK;
    }
    /* Sent again only while it was not sent (its fence went unanswered): a
     * second close of one that landed could close a descriptor opened since
     * (by another task on the same link). After any other loss the
     * descriptor is forgotten, closed or left open until the service
     * restarts. */
    unsigned attempt = 0;
    while ((result = rfs_close(files->client, fd)) == RFS_NO_ACK && ++attempt < RFS_FILE_ATTEMPTS) {
        lost(files);
    }
    return result;
}

static bool starts_with(const char* text, const char* prefix) {
    while (*prefix != '\0' && *text == *prefix) {
        ++text;
        ++prefix;
    }
    return *prefix == '\0';
}

/* stat, sent again while lost: 1 for a directory, 0 for anything else,
 * RFS_FAILED when there is nothing, or the link's result. */
static int path_type(struct rfs_files* files, const char* path, struct rfs_stat_record* record) {
    int result;
    RETRIED(files, result, rfs_stat(files->client, path, record));
    return result != RFS_OK ? result : (record->mode & MODE_TYPE_BITS) == MODE_DIRECTORY;
}

/* Why the service refused: the card, the path itself, its directory. */
/* (record: the caller's room for the queries' answers.) */
static int reason(struct rfs_files* files, const char* path, uint32_t flags,
                  struct rfs_stat_record* record) {
    /* The service refuses the card's root itself while no card is in. */
    if (starts_with(path, RFS_SD_ROOT_PREFIX) &&
        path_type(files, RFS_SD_ROOT_PREFIX, record) == RFS_FAILED) {
        return RFS_FILE_NO_CARD;
    }
    int type = path_type(files, path, record);
    if (type >= 0) {
        return (flags & CREATE_NEW) == CREATE_NEW ? RFS_FILE_EXIST
               : type == 1                        ? RFS_FILE_IS_DIRECTORY
                                                  : RFS_FILE_DENIED;
    }
    if (type != RFS_FAILED) {
        return type;
    }
    /* Missing: is its directory there? */
    char parent[RFS_PATH_ARG_MAX + 1];
    size_t slash = 0;
    for (size_t i = 0; i < RFS_PATH_ARG_MAX && path[i] != '\0'; ++i) {
        parent[i] = path[i];
        slash = path[i] == '/' ? i : slash;
    }
    parent[slash == 0 ? 1 : slash] = '\0';
    type = path_type(files, parent, record);
    if (type == RFS_FAILED || type == 0) {
        return RFS_FILE_NO_PATH;
    }
    return type < 0 ? type : (flags & RFS_OPEN_CREAT) == 0 ? RFS_FILE_NO_FILE : RFS_FILE_DENIED;
}

/* A path command that changes the tree (mkdir, remove, move), sent again
 * while lost, but first asked whether the lost one took effect: the
 * directory is there (mkdir), the path or the move's source is gone. (A
 * directory stays after remove, which empties it: again is no harm.) */
static int path_change(struct rfs_files* files, uint8_t cmd, const char* path,
                       const char* destination, uint32_t flags) {
    if (files == NULL) {
        return RFS_BAD_ARGUMENT;
    }
    struct rfs_client* client = files->client;
    struct rfs_stat_record record;
    int result;
    if ((flags & RFS_RENAME_NO_REPLACE) != 0 &&
        (result = path_type(files, destination, &record)) != RFS_FAILED) {
        return result >= 0 ? RFS_FILE_EXIST : result;
    }
    for (unsigned attempt = 0;; ++attempt) {
        if (attempt > 0 &&
            path_type(files, path, &record) == (cmd == RFS_CMD_MKDIR ? 1 : RFS_FAILED)) {
            return RFS_OK;
        }
        result = rfs_decode_status(client, cmd == RFS_CMD_MOVE
                                               ? rfs_start_move(client, path, destination)
                                               : rfs_start_path(client, cmd, path));
        if (!uncertain(result)) {
            return result == RFS_FAILED
                       ? reason(files, path, cmd == RFS_CMD_MKDIR ? CREATE_NEW : 0u, &record)
                       : result;
        }
        if (attempt + 1 == RFS_FILE_ATTEMPTS) {
            return result;
        }
        lost(files);
    }
}

int rfs_file_mkdir(struct rfs_files* files, const char* path) {
    return path_change(files, RFS_CMD_MKDIR, path, NULL, 0);
}

int rfs_file_remove(struct rfs_files* files, const char* path) {
    return path_change(files, RFS_CMD_REMOVE, path, NULL, 0);
}

int rfs_file_rename(struct rfs_files* files, const char* source, const char* destination,
                    uint32_t flags) {
    return path_change(files, RFS_CMD_MOVE, source, destination, flags);
}

int rfs_file_stat(struct rfs_files* files, const char* path, struct rfs_stat_record* record) {
    if (files == NULL || record == NULL) {
        return RFS_BAD_ARGUMENT;
    }
    const int type = path_type(files, path, record);
    return type >= 0 ? RFS_OK : type;
}

int rfs_dir_open(struct rfs_files* files, struct rfs_dir* dir, const char* path) {
    if (files == NULL || dir == NULL || path == NULL) {
        return RFS_BAD_ARGUMENT;
    }
    /* The walk begins with the first read. */
    dir->walk.path = path;
    dir->walk.finished = false;
    dir->returned = 0;
    if (files->walker == dir) {
        files->walker = NULL;
    }
    return RFS_OK;
}

int rfs_dir_read(struct rfs_files* files, struct rfs_dir* dir, struct rfs_list_entry* entry) {
    if (files == NULL || dir == NULL || entry == NULL) {
        return RFS_BAD_ARGUMENT;
    }
    int result = RFS_OK;
    uint32_t skip = 0;
    for (unsigned attempt = 0; attempt < RFS_FILE_ATTEMPTS;) {
        if (files->walker != dir && !dir->walk.finished) {
            /* The service's walk is another's: walk again, past what was returned. */
            result = rfs_list_begin(files->client, &dir->walk, dir->walk.path);
            skip = dir->returned;
            files->walker = dir;
        }
        if (result == RFS_OK &&
            (result = rfs_list_next(files->client, &dir->walk, entry)) == RFS_OK) {
            if (skip == 0 || entry->name_length == 0) {
                dir->returned += entry->name_length != 0;
                return RFS_OK;
            }
            --skip;
            continue;
        }
        files->walker = NULL;
        if (!uncertain(result) && result != RFS_WALK_LOST && result != RFS_WALK_EXPIRED) {
            return result;
        }
        lost(files);
        ++attempt;
    }
    return result;
}
