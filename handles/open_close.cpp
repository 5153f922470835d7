// SPDX-License-Identifier: MIT
#include "handles/open_close.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "channel/reply.h"
#include "handles/client_descriptors.h"
#include "handles/handle_table.h"
#include "paths/path_rules.h"
#include "protocol/records.h"
#include "protocol/requests.h"

static_assert(RFS_OPEN_TRAILER_SIZE + RFS_PATH_ARG_MAX <= RFS_MAX_PACKET_DATA,
              "largest open fits a packet");

namespace {

// Opens a path that passed the rules for the client. Returns the new
// descriptor, or RFS_OPEN_FAILED.
int32_t open_for_client(const char* path, uint32_t flags, uint32_t mode) {
    if (!sd_guard(path)) {
        return RFS_OPEN_FAILED;
    }
    const int fd = open(path, static_cast<int>(flags), static_cast<mode_t>(mode));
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

void handle_open(const request_view& request) {
    // The trailer is read from the end; it lies within the data whenever the
    // path before it passes path_arg.
    request_fields trailer(request);
    const bool delimited =
        trailer.byte_from_end(RFS_OPEN_FIRST_COMMA_FROM_END) == RFS_OPEN_DELIMITER &&
        trailer.byte_from_end(RFS_OPEN_SECOND_COMMA_FROM_END) == RFS_OPEN_DELIMITER;
    const uint32_t flags = trailer.le32_from_end(RFS_OPEN_FLAGS_FROM_END);
    const uint32_t mode = trailer.le32_from_end(RFS_OPEN_MODE_FROM_END);
    // Everything before the trailer is the path: 1 to RFS_PATH_ARG_MAX bytes, or
    // "datalen is invalid" (a request shorter than the trailer wraps and is refused).
    const uint16_t path_length = static_cast<uint16_t>(request.length - RFS_OPEN_TRAILER_SIZE);
    char path[RFS_PATH_BUFFER_SIZE];
    int32_t value = RFS_OPEN_FAILED;
    if (path_arg(request.data, path_length, path) && !trailer.failed()) {
        if (delimited) {
            value = open_for_client(path, flags, mode);
        } else {
            printf("delimiter is invalid\n\r");
        }
    }
    uint8_t reply[RFS_VALUE_REPLY_SIZE];
    rfs_store_le32_signed(reply, value);
    // The peer reads success from the value alone: the status is -1 always.
    send_path_reply(request.tag, RFS_STATUS_FAILED, RFS_CMD_OPEN, reply, sizeof reply);
}

void handle_close(const request_view& request) {
    const int32_t fd = request.descriptor;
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
