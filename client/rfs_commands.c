/* SPDX-License-Identifier: MIT */
/* The commands: a request builder for each (its data built in
 * place, the exchange started), a decoder of each reply's data, and the
 * blocking call that is the two around rfs_finish. */
#include "client/rfs_client.h"
#include "client/rfs_internal.h"

/* Copies a NUL-terminated text, its NUL too, to the request data at
 * offset, looking at no more bytes than fit the packet; *end is the offset
 * of the NUL. */
static int put_text(struct rfs_client* client, size_t offset, const char* text, size_t* end) {
    if (text == NULL) {
        return RFS_BAD_ARGUMENT;
    }
    uint8_t* data = rfs_request_data_area(client);
    for (;; ++offset, ++text) {
        if (offset > RFS_MAX_PACKET_DATA) {
            return RFS_TOO_LONG; /* (the NUL may take the byte behind the data) */
        }
        data[offset] = (uint8_t)*text;
        if (*text == '\0') {
            *end = offset;
            return RFS_OK;
        }
    }
}

RFS_STATIC_ASSERT(RFS_MOVE_SEPARATOR == 0, "a move's paths end in their NULs");

/* A path command's request: one path; for RFS_CMD_OPEN the trailer of flags and
 * mode behind it, for RFS_CMD_MOVE the second path. */
static int start_texts(struct rfs_client* client, uint8_t cmd, const char* path, const char* second,
                       uint32_t flags, uint32_t mode) {
    int result = rfs_begin_request(client);
    if (result != RFS_OK) {
        return result;
    }
    /* One text, or a move's two: the second behind the first's NUL, and
     * the request ends behind the second's (rfs_move_request_size). */
    size_t at = 0;
    size_t end = 0;
    while ((result = put_text(client, at, path, &end)) == RFS_OK && cmd == RFS_CMD_MOVE &&
           at == 0) {
        at = end + 1;
        path = second;
    }
    const size_t length = cmd == RFS_CMD_MOVE   ? end + 1
                          : cmd == RFS_CMD_OPEN ? rfs_open_request_size(end)
                                                : end;
    if (result == RFS_OK && length > RFS_MAX_PACKET_DATA) {
        result = RFS_TOO_LONG;
    }
    if (result != RFS_OK) {
        return rfs_refuse(client, result);
    }
    if (cmd == RFS_CMD_OPEN) {
        rfs_put_open_trailer(rfs_request_data_area(client), end, flags, mode);
    }
    return rfs_start_built(client, cmd, rfs_take_tag(client), length, true);
}

int rfs_start_path(struct rfs_client* client, uint8_t cmd, const char* path) {
    return start_texts(client, cmd, path, NULL, 0, 0);
}

int rfs_start_open(struct rfs_client* client, const char* path, uint32_t flags, uint32_t mode) {
    return start_texts(client, RFS_CMD_OPEN, path, NULL, flags, mode);
}

int rfs_start_move(struct rfs_client* client, const char* source, const char* destination) {
    return start_texts(client, RFS_CMD_MOVE, source, destination, 0, 0);
}

/* A descriptor request of `length` data bytes: none, one value (read,
 * ftrunc) or two (lseek), all written as lseek's. */
RFS_STATIC_ASSERT((int)RFS_LSEEK_OFFSET == (int)RFS_READ_COUNT &&
                      (int)RFS_READ_COUNT == (int)RFS_FTRUNC_LENGTH,
                  "one value where lseek has its offset");
static int start_descriptor(struct rfs_client* client, uint8_t cmd, int32_t fd, int32_t value,
                            int32_t whence, uint16_t length) {
    uint8_t data[RFS_LSEEK_REQUEST_SIZE];
    rfs_put_lseek_request(data, value, whence);
    return rfs_start_request(client, cmd, fd, data, length, true);
}

int rfs_start_descriptor(struct rfs_client* client, uint8_t cmd, int32_t fd) {
    return start_descriptor(client, cmd, fd, 0, 0, 0);
}

int rfs_start_read(struct rfs_client* client, int32_t fd, uint32_t count) {
    return start_descriptor(client, RFS_CMD_READ, fd, (int32_t)count, 0, RFS_READ_REQUEST_SIZE);
}

int rfs_start_ftrunc(struct rfs_client* client, int32_t fd, int32_t length) {
    return start_descriptor(client, RFS_CMD_FTRUNC, fd, length, 0, RFS_FTRUNC_REQUEST_SIZE);
}

int rfs_start_lseek(struct rfs_client* client, int32_t fd, int32_t offset, int32_t whence) {
    return start_descriptor(client, RFS_CMD_LSEEK, fd, offset, whence, RFS_LSEEK_REQUEST_SIZE);
}

int rfs_start_write(struct rfs_client* client, int32_t fd, const uint8_t* data, size_t count) {
    return rfs_start_request(client, RFS_CMD_WRITE, fd, data, count, true);
}

/* ---- Decoders ------------------------------------------------------------ */
/* Each public decoder first runs an exchange still in progress (RFS_MORE)
 * to its end and last releases the lock its builder took. */

static bool answered(int result) {
    return result == RFS_OK || result == RFS_FAILED;
}

/* Reply data the command does not answer with: for a descriptor command its
 * effect is then as unknown as after a lost reply. */
static int malformed(struct rfs_client* client) {
    client->out_of_step = true; /* it may be another request's: its own may still come */
    return rfs_is_descriptor_command(client->cmd) ? RFS_POSITION_UNKNOWN : RFS_BAD_DATA;
}

/* The reply's data must be exactly `size` bytes: the size protocol/commands.h
 * gives the command's reply. */
static int expect_size(struct rfs_client* client, int result, uint16_t size) {
    result = rfs_settle(client, result);
    if (answered(result) && rfs_reply_length(client) != size) {
        return malformed(client);
    }
    return result;
}

/* Each decoder is the one of a reply shape. Every command of the table names
 * the shape its blocking call below decodes, and the compiler holds that to
 * the table: a row without a line here does not compile. */
#define RFS_DECODED_AS(NAME, SHAPE)                                                                \
    enum { RFS_DECODES_##NAME = (int)RFS_CMD_##NAME##_REPLY == (int)RFS_REPLY_##SHAPE };
RFS_DECODED_AS(CLOSE, NONE)
RFS_DECODED_AS(FLUSH, NONE)
RFS_DECODED_AS(REMOVE, NONE)
RFS_DECODED_AS(MOVE, NONE)
RFS_DECODED_AS(FIND, NONE)
RFS_DECODED_AS(MKDIR, NONE)
RFS_DECODED_AS(WRITE, VALUE)
RFS_DECODED_AS(LSEEK, VALUE)
RFS_DECODED_AS(FSIZE, VALUE)
RFS_DECODED_AS(FTRUNC, VALUE)
RFS_DECODED_AS(OPEN, VALUE)
RFS_DECODED_AS(PATH_FSIZE, VALUE)
RFS_DECODED_AS(READ, DATA)
RFS_DECODED_AS(STATFS, RECORD)
RFS_DECODED_AS(STAT, RECORD)
RFS_DECODED_AS(LIST, RECORD)
RFS_DECODED_AS(CHDIR, TEXT)
#define RFS_DECODER_MATCHES(NAME, code, name, cls, request, wrong, reply, size, failure)           \
    RFS_STATIC_ASSERT(RFS_DECODES_##NAME,                                                          \
                      "RFS_CMD_" #NAME "'s reply is decoded as its shape in protocol/commands.h");
RFS_COMMAND_TABLE(RFS_DECODER_MATCHES)

int rfs_decode_status(struct rfs_client* client, int result) {
    return rfs_end(client, expect_size(client, result, 0));
}

static int take_value(struct rfs_client* client, int result, int32_t* value) {
    result = rfs_settle(client, result);
    const int32_t answer = rfs_load_le32_signed(rfs_reply_data(client));
    /* A success is never negative (as unsigned, above INT32_MAX), and a
     * write never wrote more than it sent: such a value fits the request no
     * more than a reply of another size does. */
    const uint32_t most =
        client->cmd == RFS_CMD_WRITE
            ? (uint32_t)client->size - (RFS_FRAME_OVERHEAD + RFS_PACKET_HEADER_SIZE)
            : (uint32_t)INT32_MAX;
    const bool beyond = result == RFS_OK && (uint32_t)answer > most;
    result = expect_size(client, result, beyond ? 0 : RFS_VALUE_REPLY_SIZE);
    if (answered(result) && value != NULL) {
        *value = answer;
    }
    return result;
}

int rfs_decode_value(struct rfs_client* client, int result, int32_t* value) {
    return rfs_end(client, take_value(client, result, value));
}

int rfs_decode_open(struct rfs_client* client, int result, int32_t* fd) {
    int32_t value = RFS_OPEN_FAILED;
    result = take_value(client, result, &value);
    /* The service answers every open with status -1 and tells success by
     * the descriptor. */
    if (result == RFS_OK) {
        result = RFS_BAD_STATUS;
    } else if (result == RFS_FAILED && value < RFS_OPEN_FAILED) {
        result = RFS_BAD_DATA;
    } else if (result == RFS_FAILED) {
        if (fd != NULL) {
            *fd = value;
        }
        result = value == RFS_OPEN_FAILED ? RFS_FAILED : RFS_OK;
    }
    return rfs_end(client, result);
}

/* A reply of bytes, at most `most` of them, into out: a read's data (a
 * failed read carries none), or chdir's text, which ends in its NUL. */
static int take_bytes(struct rfs_client* client, int result, uint8_t* out, uint32_t most,
                      uint32_t* got) {
    result = rfs_settle(client, result);
    if (answered(result)) {
        const uint16_t size = rfs_reply_length(client);
        const uint8_t* bytes = rfs_reply_data(client);
        const bool text = client->cmd == RFS_CMD_CHDIR;
        if (size > (result == RFS_OK || text ? most : 0u) ||
            (text && (size == 0 || bytes[size - 1] != 0))) {
            result = malformed(client);
        } else {
            if (out != NULL) {
                rfs_copy(out, bytes, size);
            }
            if (got != NULL) {
                *got = size;
            }
        }
    }
    return rfs_end(client, result);
}

RFS_STATIC_ASSERT((int)RFS_CMD_READ_REPLY_SIZE == (int)RFS_MAX_PACKET_DATA,
                  "the parser's packet limit bounds a read's data");
int rfs_decode_read(struct rfs_client* client, int result, uint8_t* out, uint32_t count,
                    uint32_t* got) {
    /* A good read carries at most what was asked (and no frame carries more
     * than the largest read). */
    return take_bytes(client, result, out, count, got);
}

/* A record of `size` bytes, when the reply has one and the caller wants it. */
static const uint8_t* take_record(struct rfs_client* client, int* result, uint16_t size,
                                  const void* wanted) {
    *result = expect_size(client, *result, size);
    return answered(*result) && wanted != NULL ? rfs_reply_data(client) : NULL;
}

/* The statfs record is eight 64-bit values, on the wire in the struct's
 * order: unpacked in one loop (a firmware's code budget). */
#define RFS_STATFS_FIELDS 8u
RFS_STATIC_ASSERT(sizeof(struct rfs_statfs_record) == RFS_STATFS_FIELDS * sizeof(uint64_t) &&
                      RFS_STATFS_RECORD_SIZE == RFS_STATFS_FIELDS * 8u &&
                      offsetof(struct rfs_statfs_record, type) == RFS_STATFS_TYPE &&
                      offsetof(struct rfs_statfs_record, bsize) == RFS_STATFS_BSIZE &&
                      offsetof(struct rfs_statfs_record, blocks) == RFS_STATFS_BLOCKS &&
                      offsetof(struct rfs_statfs_record, bfree) == RFS_STATFS_BFREE &&
                      offsetof(struct rfs_statfs_record, bavail) == RFS_STATFS_BAVAIL &&
                      offsetof(struct rfs_statfs_record, files) == RFS_STATFS_FILES &&
                      offsetof(struct rfs_statfs_record, ffree) == RFS_STATFS_FFREE &&
                      offsetof(struct rfs_statfs_record, namelen) == RFS_STATFS_NAMELEN,
                  "the statfs record's fields lie as its wire fields do");

int rfs_decode_statfs(struct rfs_client* client, int result, struct rfs_statfs_record* record) {
    const uint8_t* data = take_record(client, &result, RFS_CMD_STATFS_REPLY_SIZE, record);
    if (data != NULL) {
        uint64_t values[RFS_STATFS_FIELDS];
        for (size_t i = 0; i < RFS_STATFS_FIELDS; ++i) {
            values[i] = rfs_load_le64(data + 8u * i);
        }
        rfs_copy(record, values, sizeof values);
    }
    return rfs_end(client, result);
}

/* The stat record's seven 32-bit values from size to rdev follow one
 * another, on the wire and in the struct alike: one loop. */
#define RFS_STAT_WORDS 7u
RFS_STATIC_ASSERT(offsetof(struct rfs_stat_record, size) == RFS_STAT_SIZE &&
                      offsetof(struct rfs_stat_record, blksize) == RFS_STAT_BLKSIZE &&
                      offsetof(struct rfs_stat_record, blocks) == RFS_STAT_BLOCKS &&
                      offsetof(struct rfs_stat_record, atime) == RFS_STAT_ATIME &&
                      offsetof(struct rfs_stat_record, mtime) == RFS_STAT_MTIME &&
                      offsetof(struct rfs_stat_record, ctime) == RFS_STAT_CTIME &&
                      offsetof(struct rfs_stat_record, rdev) == RFS_STAT_RDEV &&
                      RFS_STAT_RDEV == RFS_STAT_SIZE + 4u * (RFS_STAT_WORDS - 1u),
                  "the stat record's words lie as its wire fields do");

int rfs_decode_stat(struct rfs_client* client, int result, struct rfs_stat_record* record) {
    const uint8_t* data = take_record(client, &result, RFS_CMD_STAT_REPLY_SIZE, record);
    if (data != NULL) {
        record->dev = rfs_load_le16(data + RFS_STAT_DEV);
        record->ino = rfs_load_le32(data + RFS_STAT_INO);
        record->mode = rfs_load_le16(data + RFS_STAT_MODE);
        record->nlink = data[RFS_STAT_NLINK];
        for (size_t i = 0; i < RFS_STAT_WORDS; ++i) {
            const uint32_t word = rfs_load_le32(data + RFS_STAT_SIZE + 4u * i);
            rfs_copy((uint8_t*)record + RFS_STAT_SIZE + 4u * i, &word, sizeof word);
        }
        record->uid = rfs_load_le16(data + RFS_STAT_UID);
        record->gid = rfs_load_le16(data + RFS_STAT_GID);
    }
    return rfs_end(client, result);
}

int rfs_decode_chdir(struct rfs_client* client, int result, struct rfs_path* directory) {
    /* One NUL-terminated string, the NUL counted in the data length. */
    return take_bytes(client, result, directory == NULL ? NULL : (uint8_t*)directory->text,
                      RFS_CMD_CHDIR_REPLY_SIZE, NULL);
}

/* ---- The blocking calls: a builder and its decoder ---------------------- */

int rfs_open(struct rfs_client* client, const char* path, uint32_t flags, uint32_t mode,
             int32_t* fd) {
    return rfs_decode_open(client, rfs_start_open(client, path, flags, mode), fd);
}

int rfs_read(struct rfs_client* client, int32_t fd, uint8_t* out, uint32_t count, uint32_t* got) {
    if (out == NULL && count > 0) {
        return RFS_BAD_ARGUMENT;
    }
    return rfs_decode_read(client, rfs_start_read(client, fd, count), out, count, got);
}

int rfs_write(struct rfs_client* client, int32_t fd, const uint8_t* data, size_t count,
              int32_t* written) {
    return rfs_decode_value(client, rfs_start_write(client, fd, data, count), written);
}

int rfs_lseek(struct rfs_client* client, int32_t fd, int32_t offset, int32_t whence,
              int32_t* position) {
    return rfs_decode_value(client, rfs_start_lseek(client, fd, offset, whence), position);
}

int rfs_fsize(struct rfs_client* client, int32_t fd, int32_t* size) {
    return rfs_decode_value(client, rfs_start_descriptor(client, RFS_CMD_FSIZE, fd), size);
}

int rfs_ftrunc(struct rfs_client* client, int32_t fd, int32_t length) {
    /* The value is always 0; the status tells. */
    return rfs_decode_value(client, rfs_start_ftrunc(client, fd, length), NULL);
}

/* The commands whose reply is the status alone. */
static int descriptor_status(struct rfs_client* client, uint8_t cmd, int32_t fd) {
    return rfs_decode_status(client, rfs_start_descriptor(client, cmd, fd));
}

/* A command of one path, decoded by its reply's shape: one call for all but
 * statfs, each blocking call a jump to it (a firmware's code budget). */
int rfs_path_call(struct rfs_client* client, uint8_t cmd, const char* path, void* out) {
    const int result = rfs_start_path(client, cmd, path);
    switch (cmd) {
    case RFS_CMD_PATH_FSIZE:
        return rfs_decode_value(client, result, out);
    case RFS_CMD_STAT:
        return rfs_decode_stat(client, result, out);
    case RFS_CMD_CHDIR:
        return rfs_decode_chdir(client, result, out);
    case RFS_CMD_LIST:
        return rfs_decode_list(client, result, out);
    default:
        return rfs_decode_status(client, result);
    }
}

int rfs_flush(struct rfs_client* client, int32_t fd) {
    return descriptor_status(client, RFS_CMD_FLUSH, fd);
}

int rfs_close(struct rfs_client* client, int32_t fd) {
    return descriptor_status(client, RFS_CMD_CLOSE, fd);
}

int rfs_path_fsize(struct rfs_client* client, const char* path, int32_t* size) {
    return rfs_path_call(client, RFS_CMD_PATH_FSIZE, path, size);
}

int rfs_statfs(struct rfs_client* client, const char* path, struct rfs_statfs_record* record) {
    /* (Not through rfs_path_call: its record takes stack the calls there
     * do not need.) */
    return rfs_decode_statfs(client, rfs_start_path(client, RFS_CMD_STATFS, path), record);
}

int rfs_stat(struct rfs_client* client, const char* path, struct rfs_stat_record* record) {
    return rfs_path_call(client, RFS_CMD_STAT, path, record);
}

int rfs_remove(struct rfs_client* client, const char* path) {
    return rfs_path_call(client, RFS_CMD_REMOVE, path, NULL);
}

int rfs_find(struct rfs_client* client, const char* path) {
    return rfs_path_call(client, RFS_CMD_FIND, path, NULL);
}

int rfs_mkdir(struct rfs_client* client, const char* path) {
    return rfs_path_call(client, RFS_CMD_MKDIR, path, NULL);
}

int rfs_move(struct rfs_client* client, const char* source, const char* destination) {
    return rfs_decode_status(client, rfs_start_move(client, source, destination));
}

int rfs_chdir(struct rfs_client* client, const char* path, struct rfs_path* directory) {
    return rfs_path_call(client, RFS_CMD_CHDIR, path, directory);
}
