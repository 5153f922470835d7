// SPDX-License-Identifier: MIT
#include "channel/reply.h"

#include <unistd.h>

#include <cstring>

#include "channel/channel.h"

bool build_reply(file_packet& reply, int32_t fd, uint8_t origin, int8_t status, uint8_t cmd,
                 const uint8_t* data, uint16_t length) {
    if (length > RFS_MAX_PACKET_DATA || (length != 0 && data == nullptr)) {
        return false;
    }
    reply.kind = RFS_KIND_FILE_PACKET;
    reply.origin = origin;
    reply.cmd = cmd;
    reply.status = static_cast<uint8_t>(status);
    rfs_store_le32_signed(reply.fd, fd);
    if (length != 0) {
        memcpy(reply.data, data, length);
    }
    reply.length = static_cast<uint16_t>(length + RFS_PACKET_HEADER_SIZE);
    return true;
}

void send_frame(const file_packet& reply) {
    uint8_t frame[RFS_MAX_FRAME_SIZE];
    const uint16_t length = reply.length;
    if (length > RFS_MAX_PACKET_SIZE) {
        return; // build_reply never makes such a packet; never write past the frame
    }
    memcpy(frame + RFS_FRAME_HEAD_SIZE, packet_bytes(reply), length);
    const uint16_t size = rfs_frame_seal(frame, length);
    // One write, result not looked at: a short or failed reply is not repeated.
    ssize_t ignored = write(channel_fd(), frame, size);
    (void)ignored;
}

void send_reply(int32_t fd, uint8_t origin, int8_t status, uint8_t cmd, const uint8_t* data,
                uint16_t length) {
    file_packet reply;
    if (build_reply(reply, fd, origin, status, cmd, data, length)) {
        send_frame(reply);
    }
}
