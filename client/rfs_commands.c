/* SPDX-License-Identifier: MIT */
/* The seventeen commands: each builds its request data in place, exchanges
 * it, and checks and decodes the reply's data. */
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

/* A request of one path and nothing else. */
static int path_request(struct rfs_client* client, uint8_t cmd, const char* path) {
    int result = rfs_begin_request(client);
    size_t length = 0;
    if (result == RFS_OK) {
        result = put_text(client, 0, path, &length);
    }
    if (result != RFS_OK) {
        return result;
    }
    return rfs_send_built(client, cmd, rfs_take_tag(client), length, true);
}

/* A descriptor request with `length` data bytes already in place. */
static int descriptor_request(struct rfs_client* client, uint8_t cmd, int32_t fd, size_t length) {
    return rfs_send_built(client, cmd, fd, length, true);
}

static bool answered(int result) { return result == RFS_OK || result == RFS_FAILED; }

/* The reply's data must be exactly `size` bytes. */
static int expect_size(const struct rfs_client* client, int result, uint16_t size) {
    if (answered(result) && rfs_reply_length(client) != size) {
        return RFS_BAD_DATA;
    }
    return result;
}

/* A reply of one int32. */
static int take_value(const struct rfs_client* client, int result, int32_t* value) {
    result = expect_size(client, result, VALUE_REPLY_SIZE);
    if (answered(result) && value != NULL) {
        *value = load_le32_signed(rfs_reply_data(client));
    }
    return result;
}

int rfs_open(struct rfs_client* client, const char* path, uint32_t flags, uint32_t mode,
             int32_t* fd) {
    int result = rfs_begin_request(client);
    size_t path_length = 0;
    if (result == RFS_OK) {
        result = put_text(client, 0, path, &path_length);
    }
    if (result != RFS_OK) {
        return result;
    }
    if (open_request_size(path_length) > MAX_PACKET_DATA) {
        return RFS_TOO_LONG;
    }
    const size_t length =
        put_open_trailer(rfs_request_data_area(client), path_length, flags, mode);
    int32_t value = OPEN_FAILED;
    result = take_value(client, rfs_send_built(client, CMD_OPEN, rfs_take_tag(client), length, true),
                        &value);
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

int rfs_read(struct rfs_client* client, int32_t fd, uint8_t* out, uint32_t count, uint32_t* got) {
    if (out == NULL && count > 0) {
        return RFS_BAD_ARGUMENT;
    }
    int result = rfs_begin_request(client);
    if (result != RFS_OK) {
        return result;
    }
    const uint16_t length = put_u32_request(rfs_request_data_area(client), count);
    result = descriptor_request(client, CMD_READ, fd, length);
    if (!answered(result)) {
        return result;
    }
    /* A failed read carries nothing; a good one at most what was asked. */
    const uint32_t most = result == RFS_OK ? (count < MAX_PACKET_DATA ? count : MAX_PACKET_DATA) : 0;
    const uint16_t size = rfs_reply_length(client);
    if (size > most) {
        return RFS_BAD_DATA;
    }
    if (size > 0) {
        rfs_copy(out, rfs_reply_data(client), size);
    }
    if (got != NULL) {
        *got = size;
    }
    return result;
}

int rfs_write(struct rfs_client* client, int32_t fd, const uint8_t* data, size_t count,
              int32_t* written) {
    if (count > MAX_PACKET_DATA) {
        return RFS_TOO_LONG;
    }
    if (data == NULL && count > 0) {
        return RFS_BAD_ARGUMENT;
    }
    const int result = rfs_begin_request(client);
    if (result != RFS_OK) {
        return result;
    }
    if (count > 0) {
        rfs_copy(rfs_request_data_area(client), data, count);
    }
    return take_value(client, descriptor_request(client, CMD_WRITE, fd, count), written);
}

int rfs_lseek(struct rfs_client* client, int32_t fd, int32_t offset, int32_t whence,
              int32_t* position) {
    const int result = rfs_begin_request(client);
    if (result != RFS_OK) {
        return result;
    }
    const uint16_t length = put_lseek_request(rfs_request_data_area(client), offset, whence);
    return take_value(client, descriptor_request(client, CMD_LSEEK, fd, length), position);
}

int rfs_fsize(struct rfs_client* client, int32_t fd, int32_t* size) {
    const int result = rfs_begin_request(client);
    if (result != RFS_OK) {
        return result;
    }
    return take_value(client, descriptor_request(client, CMD_FSIZE, fd, 0), size);
}

int rfs_ftrunc(struct rfs_client* client, int32_t fd, int32_t length) {
    const int result = rfs_begin_request(client);
    if (result != RFS_OK) {
        return result;
    }
    const uint16_t size = put_u32_request(rfs_request_data_area(client), (uint32_t)length);
    /* The value is always 0; the status tells. */
    return take_value(client, descriptor_request(client, CMD_FTRUNC, fd, size), NULL);
}

/* Commands whose reply is the status alone. */
static int status_only(const struct rfs_client* client, int result) {
    return expect_size(client, result, 0);
}

int rfs_flush(struct rfs_client* client, int32_t fd) {
    const int result = rfs_begin_request(client);
    return result != RFS_OK ? result
                            : status_only(client, descriptor_request(client, CMD_FLUSH, fd, 0));
}

int rfs_close(struct rfs_client* client, int32_t fd) {
    const int result = rfs_begin_request(client);
    return result != RFS_OK ? result
                            : status_only(client, descriptor_request(client, CMD_CLOSE, fd, 0));
}

int rfs_path_fsize(struct rfs_client* client, const char* path, int32_t* size) {
    return take_value(client, path_request(client, CMD_PATH_FSIZE, path), size);
}

int rfs_statfs(struct rfs_client* client, const char* path, struct statfs_record* record) {
    const int result =
        expect_size(client, path_request(client, CMD_STATFS, path), STATFS_RECORD_SIZE);
    if (answered(result) && record != NULL) {
        unpack_statfs_record(rfs_reply_data(client), record);
    }
    return result;
}

int rfs_stat(struct rfs_client* client, const char* path, struct stat_record* record) {
    const int result = expect_size(client, path_request(client, CMD_STAT, path), STAT_RECORD_SIZE);
    if (answered(result) && record != NULL) {
        unpack_stat_record(rfs_reply_data(client), record);
    }
    return result;
}

int rfs_remove(struct rfs_client* client, const char* path) {
    return status_only(client, path_request(client, CMD_REMOVE, path));
}

int rfs_find(struct rfs_client* client, const char* path) {
    return status_only(client, path_request(client, CMD_FIND, path));
}

int rfs_mkdir(struct rfs_client* client, const char* path) {
    return status_only(client, path_request(client, CMD_MKDIR, path));
}

int rfs_move(struct rfs_client* client, const char* source, const char* destination) {
    int result = rfs_begin_request(client);
    size_t source_length = 0;
    size_t destination_length = 0;
    if (result == RFS_OK) {
        result = put_text(client, 0, source, &source_length);
    }
    if (result == RFS_OK) {
        result = put_text(client, source_length + 1, destination, &destination_length);
    }
    if (result != RFS_OK) {
        return result;
    }
    const size_t length = move_request_size(source_length, destination_length);
    if (length > MAX_PACKET_DATA) {
        return RFS_TOO_LONG;
    }
    uint8_t* data = rfs_request_data_area(client);
    data[source_length] = MOVE_SEPARATOR;
    data[length - 1] = MOVE_SEPARATOR;
    return status_only(client, rfs_send_built(client, CMD_MOVE, rfs_take_tag(client), length, true));
}

int rfs_chdir(struct rfs_client* client, const char* path, struct rfs_path* directory) {
    const int result = path_request(client, CMD_CHDIR, path);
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
