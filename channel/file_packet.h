// SPDX-License-Identifier: MIT
// The received or reply packet in the daemon's memory: header bytes, then the
// data area, then the length. The header and data are byte arrays so the
// assembler can store a received frame straight into them and the layout
// never depends on host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/protocol.h"

// Behind a received packet the assembler also stores its checksum and end marker.
constexpr uint16_t PACKET_DATA_ROOM = RFS_MAX_PACKET_DATA + 2; // 1488

struct file_packet {
    uint8_t kind;
    uint8_t origin;
    uint8_t cmd;
    uint8_t status; // a signed 8-bit value on the wire
    uint8_t fd[4];  // little-endian signed 32-bit
    uint8_t data[PACKET_DATA_ROOM];
    uint16_t length; // packet bytes, header included
};
static_assert(offsetof(file_packet, kind) == RFS_PACKET_KIND, "kind offset");
static_assert(offsetof(file_packet, origin) == RFS_PACKET_ORIGIN, "origin offset");
static_assert(offsetof(file_packet, cmd) == RFS_PACKET_CMD, "cmd offset");
static_assert(offsetof(file_packet, status) == RFS_PACKET_STATUS, "status offset");
static_assert(offsetof(file_packet, fd) == RFS_PACKET_FD, "fd offset");
static_assert(offsetof(file_packet, data) == RFS_PACKET_HEADER_SIZE, "data follows the header");
static_assert(offsetof(file_packet, length) == RFS_PACKET_HEADER_SIZE + PACKET_DATA_ROOM,
              "header and data are one run of 1496 bytes");

// The contiguous header + data bytes of a packet, as they travel.
inline uint8_t* packet_bytes(file_packet& packet) {
    return &packet.kind;
}
inline const uint8_t* packet_bytes(const file_packet& packet) {
    return &packet.kind;
}

// The header's fd field as a signed 32-bit number.
inline int32_t packet_fd(const file_packet& packet) {
    return rfs_load_le32_signed(packet.fd);
}
// Path commands use only the low byte of fd: a signed 8-bit tag.
inline int8_t packet_fdpos(const file_packet& packet) {
    return static_cast<int8_t>(packet.fd[0]);
}
inline uint16_t packet_data_length(const file_packet& packet) {
    return static_cast<uint16_t>(packet.length - RFS_PACKET_HEADER_SIZE);
}
