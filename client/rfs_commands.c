/* SPDX-License-Identifier: MIT */
/* The seventeen commands: a request builder for each (its data built in
 * place, the exchange started), a decoder of each reply's data, and the
 * blocking call that is the two around rfs_finish. */
#include "client/rfs_client.h"
#include "client/rfs_internal.h"

/* Copies a NUL-terminated text to the request data at offset, looking at no
 * more bytes than fit the packet. */
static int put_text(struct rfs_client* client, size_t offset, const char* text, size_t* length) {
    if (text == NULL) {
        return RFS_BAD_ARGUMENT;
    }
    uint8_t* out = rfs_request_data_area(client) + offset;
    size_t n = 0;
    while (text[n] != '\0') {
        if (offset + n >= MAX_PACKET_DATA) {
            return RFS_TOO_LONG;
        }
        out[n] = (uint8_t)text[n];
        ++n;
    }
    *length = n;
    return RFS_OK;
}

int rfs_start_path(struct rfs_client* client, uint8_t cmd, const char* path) {
    int result = rfs_begin_request(client);
    size_t length = 0;
    if (result != RFS_OK) {
        return result;
    }
    result = put_text(client, 0, path, &length);
    return result != RFS_OK ? rfs_refuse(client, result)
                            : rfs_start_built(client, cmd, rfs_take_tag(client), length, true);
}

/* A descriptor request with `length` data bytes put in place by put. */
static int start_descriptor(struct rfs_client* client, uint8_t cmd, int32_t fd, uint32_t value,
                            int32_t whence, bool lseek) {
    const int result = rfs_begin_request(client);
    if (result != RFS_OK) {
        return result;
    }
    uint8_t* data = rfs_request_data_area(client);
    const uint16_t length = lseek ? put_lseek_request(data, (int32_t)value, whence)
                                  : (cmd == CMD_READ || cmd == CMD_FTRUNC)
                                        ? put_u32_request(data, value)
                                        : 0;
    return rfs_start_built(client, cmd, fd, length, true);
}

int rfs_start_descriptor(struct rfs_client* client, uint8_t cmd, int32_t fd) {
    return start_descriptor(client, cmd, fd, 0, 0, false);
}

int rfs_start_read(struct rfs_client* client, int32_t fd, uint32_t count) {
    return start_descriptor(client, CMD_READ, fd, count, 0, false);
}

int rfs_start_ftrunc(struct rfs_client* client, int32_t fd, int32_t length) {
    return start_descriptor(client, CMD_FTRUNC, fd, (uint32_t)length, 0, false);
}

int rfs_start_lseek(struct rfs_client* client, int32_t fd, int32_t offset, int32_t whence) {
    return start_descriptor(client, CMD_LSEEK, fd, (uint32_t)offset, whence, true);
}

int rfs_start_write(struct rfs_client* client, int32_t fd, const uint8_t* data, size_t count) {
    return rfs_start_request(client, CMD_WRITE, fd, data, count, true);
}

int rfs_start_open(struct rfs_client* client, const char* path, uint32_t flags, uint32_t mode) {
    int result = rfs_begin_request(client);
    size_t path_length = 0;
    if (result != RFS_OK) {
        return result;
    }
    result = put_text(client, 0, path, &path_length);
    if (result == RFS_OK && open_request_size(path_length) > MAX_PACKET_DATA) {
        result = RFS_TOO_LONG;
    }
    if (result != RFS_OK) {
        return rfs_refuse(client, result);
    }
    const size_t length =
        put_open_trailer(rfs_request_data_area(client), path_length, flags, mode);
    return rfs_start_built(client, CMD_OPEN, rfs_take_tag(client), length, true);
}

int rfs_start_move(struct rfs_client* client, const char* source, const char* destination) {
    int result = rfs_begin_request(client);
    size_t source_length = 0;
    size_t destination_length = 0;
    if (result != RFS_OK) {
        return result;
    }
    result = put_text(client, 0, source, &source_length);
    if (result == RFS_OK) {
        result = put_text(client, source_length + 1, destination, &destination_length);
    }
    const size_t length = move_request_size(source_length, destination_length);
    if (result == RFS_OK && length > MAX_PACKET_DATA) {
        result = RFS_TOO_LONG;
    }
    if (result != RFS_OK) {
        return rfs_refuse(client, result);
    }
    uint8_t* data = rfs_request_data_area(client);
    data[source_length] = MOVE_SEPARATOR;
    data[length - 1] = MOVE_SEPARATOR;
    return rfs_start_built(client, CMD_MOVE, rfs_take_tag(client), length, true);
}

/* ---- Decoders ------------------------------------------------------------ */
/* Each public decoder first runs an exchange still in progress (RFS_MORE)
 * to its end and last releases the lock its builder took. */

static bool answered(int result) { return result == RFS_OK || result == RFS_FAILED; }

/* Reply data the command does not answer with: for a descriptor command its
 * effect is then as unknown as after a lost reply. */
static int malformed(const struct rfs_client* client) {
    return is_descriptor_command(client->cmd) ? RFS_POSITION_UNKNOWN : RFS_BAD_DATA;
}

/* The reply's data must be exactly `size` bytes. */
static int expect_size(struct rfs_client* client, int result, uint16_t size) {
    result = rfs_settle(client, result);
    if (answered(result) && rfs_reply_length(client) != size) {
        return malformed(client);
    }
    return result;
}

int rfs_decode_status(struct rfs_client* client, int result) {
    return rfs_end(client, expect_size(client, result, 0));
}

static int take_value(struct rfs_client* client, int result, int32_t* value) {
    result = expect_size(client, result, VALUE_REPLY_SIZE);
    if (answered(result) && value != NULL) {
        *value = load_le32_signed(rfs_reply_data(client));
    }
    return result;
}

int rfs_decode_value(struct rfs_client* client, int result, int32_t* value) {
    return rfs_end(client, take_value(client, result, value));
}

static int take_open(struct rfs_client* client, int result, int32_t* fd) {
    int32_t value = OPEN_FAILED;
    result = take_value(client, result, &value);
    if (!answered(result)) {
        return result;
    }
    /* The service answers every open with status -1 and tells success by
     * the descriptor. */
    if (result != RFS_FAILED) {
        return RFS_BAD_STATUS;
    }
    if (value < OPEN_FAILED) {
        return RFS_BAD_DATA;
    }
    if (fd != NULL) {
        *fd = value;
    }
    return value == OPEN_FAILED ? RFS_FAILED : RFS_OK;
}

int rfs_decode_open(struct rfs_client* client, int result, int32_t* fd) {
    return rfs_end(client, take_open(client, result, fd));
}

static int take_read(struct rfs_client* client, int result, uint8_t* out, uint32_t count,
                     uint32_t* got) {
    result = rfs_settle(client, result);
    if (!answered(result)) {
        return result;
    }
    /* A failed read carries nothing; a good one at most what was asked. */
    const uint32_t most = result == RFS_OK ? (count < MAX_PACKET_DATA ? count : MAX_PACKET_DATA) : 0;
    const uint16_t size = rfs_reply_length(client);
    if (size > most || (out == NULL && size > 0)) {
        return malformed(client);
    }
    rfs_copy(out, rfs_reply_data(client), size);
    if (got != NULL) {
        *got = size;
    }
    return result;
}

int rfs_decode_read(struct rfs_client* client, int result, uint8_t* out, uint32_t count,
                    uint32_t* got) {
    return rfs_end(client, take_read(client, result, out, count, got));
}

int rfs_decode_statfs(struct rfs_client* client, int result, struct statfs_record* record) {
    result = expect_size(client, result, STATFS_RECORD_SIZE);
    if (answered(result) && record != NULL) {
        unpack_statfs_record(rfs_reply_data(client), record);
    }
    return rfs_end(client, result);
}

int rfs_decode_stat(struct rfs_client* client, int result, struct stat_record* record) {
    result = expect_size(client, result, STAT_RECORD_SIZE);
    if (answered(result) && record != NULL) {
        unpack_stat_record(rfs_reply_data(client), record);
    }
    return rfs_end(client, result);
}

static int take_chdir(struct rfs_client* client, int result, struct rfs_path* directory) {
    result = rfs_settle(client, result);
    if (!answered(result)) {
        return result;
    }
    /* One NUL-terminated string, the NUL counted in the data length. */
    const uint16_t size = rfs_reply_length(client);
    const uint8_t* text = rfs_reply_data(client);
    if (size == 0 || size > CHDIR_REPLY_MAX || text[size - 1] != 0) {
        return RFS_BAD_DATA;
    }
    if (directory != NULL) {
        rfs_copy(directory->text, text, size);
    }
    return result;
}

int rfs_decode_chdir(struct rfs_client* client, int result, struct rfs_path* directory) {
    return rfs_end(client, take_chdir(client, result, directory));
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
    return rfs_decode_value(client, rfs_start_descriptor(client, CMD_FSIZE, fd), size);
}

int rfs_ftrunc(struct rfs_client* client, int32_t fd, int32_t length) {
    /* The value is always 0; the status tells. */
    return rfs_decode_value(client, rfs_start_ftrunc(client, fd, length), NULL);
}

int rfs_flush(struct rfs_client* client, int32_t fd) {
    return rfs_decode_status(client, rfs_start_descriptor(client, CMD_FLUSH, fd));
}

int rfs_close(struct rfs_client* client, int32_t fd) {
    return rfs_decode_status(client, rfs_start_descriptor(client, CMD_CLOSE, fd));
}

int rfs_path_fsize(struct rfs_client* client, const char* path, int32_t* size) {
    return rfs_decode_value(client, rfs_start_path(client, CMD_PATH_FSIZE, path), size);
}

int rfs_statfs(struct rfs_client* client, const char* path, struct statfs_record* record) {
    return rfs_decode_statfs(client, rfs_start_path(client, CMD_STATFS, path), record);
}

int rfs_stat(struct rfs_client* client, const char* path, struct stat_record* record) {
    return rfs_decode_stat(client, rfs_start_path(client, CMD_STAT, path), record);
}

int rfs_remove(struct rfs_client* client, const char* path) {
    return rfs_decode_status(client, rfs_start_path(client, CMD_REMOVE, path));
}

int rfs_find(struct rfs_client* client, const char* path) {
    return rfs_decode_status(client, rfs_start_path(client, CMD_FIND, path));
}

int rfs_mkdir(struct rfs_client* client, const char* path) {
    return rfs_decode_status(client, rfs_start_path(client, CMD_MKDIR, path));
}

int rfs_move(struct rfs_client* client, const char* source, const char* destination) {
    return rfs_decode_status(client, rfs_start_move(client, source, destination));
}

int rfs_chdir(struct rfs_client* client, const char* path, struct rfs_path* directory) {
    return rfs_decode_chdir(client, rfs_start_path(client, CMD_CHDIR, path), directory);
}
