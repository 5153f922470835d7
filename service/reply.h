// SPDX-License-Identifier: MIT
// Replies: filling a reply packet and sending it, the one way every handler
// answers.
#pragma once

#include <cstdint>

#include "service/file_packet.h"

// Fills a reply packet. Refuses (false, packet untouched) when length is above
// RFS_MAX_PACKET_DATA, or not 0 without data.
bool build_reply(file_packet& reply, int32_t fd, uint8_t origin, int8_t status, uint8_t cmd,
                 const uint8_t* data, uint16_t length);

// build_reply into a packet of the caller's stack, then send_frame when it
// was filled.
void send_reply(int32_t fd, uint8_t origin, int8_t status, uint8_t cmd, const uint8_t* data,
                uint16_t length);

// Replies of the two command classes.
inline void send_descriptor_reply(int32_t fd, int8_t status, uint8_t cmd, const uint8_t* data,
                                  uint16_t length) {
    send_reply(fd, RFS_ORIGIN_DESCRIPTOR_REPLY, status, cmd, data, length);
}
// The tag comes back sign-extended to 32 bits.
inline void send_path_reply(int8_t fdpos, int8_t status, uint8_t cmd, const uint8_t* data,
                            uint16_t length) {
    send_reply(int32_t{fdpos}, RFS_ORIGIN_PATH_REPLY, status, cmd, data, length);
}
