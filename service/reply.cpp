// SPDX-License-Identifier: MIT
#include <cstring>

#include "service/frame.h"
#include "service/reply.h"

// Turns a handler's result into a packet and passes it on for framing; when the arguments are
// refused, send_reply sends nothing and its caller is not told.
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
    // An empty reply may come with null data, which memcpy must not be given even for zero bytes.
    if (length != 0) {
        memcpy(reply.data, data, length);
    }
    // Header included: 4 data bytes give 12, the largest 1486 give 1494.
    reply.length = static_cast<uint16_t>(length + RFS_PACKET_HEADER_SIZE);
    return true;
}

void send_reply(int32_t fd, uint8_t origin, int8_t status, uint8_t cmd, const uint8_t* data,
                uint16_t length) {
    file_packet reply;
    if (build_reply(reply, fd, origin, status, cmd, data, length)) {
        send_frame(reply);
    }
}
