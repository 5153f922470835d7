// SPDX-License-Identifier: MIT
#include "handles/open_close.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "handles/client_descriptors.h"
#include "handles/handle_table.h"
#include "paths/path_rules.h"
#include "service/reply.h"

static_assert(RFS_OPEN_TRAILER_SIZE + RFS_PATH_ARG_MAX <= RFS_MAX_PACKET_DATA, "largest open fits a packet");

namespace {

// Takes the path out of a request whose length and delimiters are right and
// opens it. Returns the new descriptor, or RFS_OPEN_FAILED.
int32_t open_for_client(const uint8_t* data, uint16_t length) {
    const uint16_t path_length = static_cast<uint16_t>(length - RFS_OPEN_TRAILER_SIZE);
    char path[RFS_PATH_BUFFER_SIZE];
    memcpy(path, data, path_length);
    path[path_length] = '\0'; // a NUL inside the data ends the path earlier
    if (!sd_guard(path)) {
        return RFS_OPEN_FAILED;
    }
    const int flags = static_cast<int>(rfs_load_le32(data + length - RFS_OPEN_FLAGS_FROM_END));
    const mode_t mode = static_cast<mode_t>(rfs_load_le32(data + length - RFS_OPEN_MODE_FROM_END));
    const int fd = open(path, flags, mode);
    if (fd < 0) {
        return RFS_OPEN_FAILED;
    }
    // A descriptor the record cannot hold could never be used or closed by
    // the client: give it back rather than leak it. With the limit capped at
    // start-up the kernel refuses such an open before it touches the path.
    if (!record_client_descriptor(fd)) {
        close(fd);
        return RFS_OPEN_FAILED;
    }
    register_handle(fd);
    return fd;
}

} // namespace

void handle_open(int8_t fdpos, const uint8_t* data, uint16_t length) {
    int32_t value = RFS_OPEN_FAILED;
    if (length <= RFS_OPEN_TRAILER_SIZE || length - RFS_OPEN_TRAILER_SIZE > RFS_PATH_ARG_MAX) {
        printf("datalen is invalid\n\r");
    } else if (data[length - RFS_OPEN_SECOND_COMMA_FROM_END] != RFS_OPEN_DELIMITER ||
               data[length - RFS_OPEN_FIRST_COMMA_FROM_END] != RFS_OPEN_DELIMITER) {
        printf("delimiter is invalid\n\r");
    } else {
        value = open_for_client(data, length);
    }
    uint8_t reply[RFS_VALUE_REPLY_SIZE];
    rfs_store_le32_signed(reply, value);
    // The peer reads success from the value alone: the status is -1 always.
    send_path_reply(fdpos, RFS_STATUS_FAILED, RFS_CMD_OPEN, reply, sizeof reply);
}

void handle_close(int32_t fd) {
    int8_t status = RFS_STATUS_FAILED;
    // A number open did not hand out is answered like one that is not open.
    if (is_client_descriptor(fd)) {
        fsync(fd);
        const int closed = close(fd);
        // Linux frees the number even when close() reports an error, and the
        // next open may reuse it for the service itself: forget it either way.
        forget_client_descriptor(fd);
        if (closed >= 0) {
            release_handle(fd);
            status = RFS_STATUS_OK;
        }
    }
    send_descriptor_reply(fd, status, RFS_CMD_CLOSE, nullptr, 0);
}
