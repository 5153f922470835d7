// Wire definitions of the channel protocol: the frame around a packet, the
// file_packet header, command codes and little-endian field helpers.
// Shared by the daemon and by the host tooling (peer library, tests, fuzzers),
// so each constant exists exactly once.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Frame -----------------------------------------------------------------
// F5 | L high | L low | F5 | L packet bytes | checksum8 | F6
// The length is big-endian, unlike everything inside the packet.
constexpr uint8_t FRAME_START = 0xF5;
constexpr uint8_t FRAME_END = 0xF6;
constexpr uint16_t FRAME_HEAD_SIZE = 4;
constexpr uint16_t FRAME_OVERHEAD = 6; // head, checksum, end marker
constexpr uint16_t FRAME_LENGTH_LIMIT = 1500; // the head's length test
constexpr size_t FRAME_HEAD_START = 0;
constexpr size_t FRAME_HEAD_LENGTH_HIGH = 1;
constexpr size_t FRAME_HEAD_LENGTH_LOW = 2;
constexpr size_t FRAME_HEAD_MARK = 3;

// The frame checksum: the packet bytes summed modulo 256. Markers, length
// and the checksum itself are not summed.
inline uint8_t checksum8(const uint8_t* bytes, uint16_t count) {
    uint8_t sum = 0;
    for (uint16_t i = 0; i < count; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return sum;
}

// The acknowledgement of every good frame: two bare bytes, no frame.
constexpr char FRAME_ACK[2] = {'O', 'K'};

// ---- Packet ----------------------------------------------------------------
constexpr uint16_t PACKET_HEADER_SIZE = 8;
constexpr uint16_t MAX_PACKET_DATA = 1486;
constexpr uint16_t MAX_PACKET_SIZE = PACKET_HEADER_SIZE + MAX_PACKET_DATA; // 1494
constexpr uint16_t MAX_FRAME_SIZE = MAX_PACKET_SIZE + FRAME_OVERHEAD; // 1500
// Behind a received packet the assembler also stores its checksum and end marker.
constexpr uint16_t PACKET_DATA_ROOM = MAX_PACKET_DATA + 2; // 1488
constexpr uint16_t CHANNEL_READ_SIZE = 1500; // one read can carry the largest frame

// Header offsets.
constexpr size_t PACKET_KIND = 0;
constexpr size_t PACKET_ORIGIN = 1;
constexpr size_t PACKET_CMD = 2;
constexpr size_t PACKET_STATUS = 3;
constexpr size_t PACKET_FD = 4; // 4 bytes, little-endian

constexpr uint8_t KIND_FILE_PACKET = 1;

// Origin bits. A request carries 0x00 or 0x10; a reply sets ORIGIN_REPLY.
constexpr uint8_t ORIGIN_REPLY = 0x01;
constexpr uint8_t ORIGIN_PATH = 0x10;
constexpr uint8_t ORIGIN_CLIENT_MASK = 0xEF; // any bit but ORIGIN_PATH refuses a request
constexpr uint8_t ORIGIN_DESCRIPTOR_REPLY = ORIGIN_REPLY;
constexpr uint8_t ORIGIN_PATH_REPLY = ORIGIN_REPLY | ORIGIN_PATH;

constexpr int8_t STATUS_OK = 0;
constexpr int8_t STATUS_FAILED = -1;

enum command_code : uint8_t {
    CMD_CLOSE = 1,
    CMD_READ = 2,
    CMD_WRITE = 3,
    CMD_LSEEK = 4,
    CMD_FSIZE = 5,
    CMD_FTRUNC = 6,
    CMD_FLUSH = 7,
    CMD_OPEN = 10,
    CMD_PATH_FSIZE = 11,
    CMD_STATFS = 12,
    CMD_STAT = 13,
    CMD_REMOVE = 14,
    CMD_MOVE = 15,
    CMD_LIST = 16,
    CMD_FIND = 17,
    CMD_CHDIR = 18,
    CMD_MKDIR = 19,
};

// Codes 1 to 7 work on a descriptor and never call sync().
constexpr bool is_descriptor_command(uint8_t cmd) { return cmd >= CMD_CLOSE && cmd <= CMD_FLUSH; }

// A packet in memory: header bytes, then the data area, then the length.
// The header and data are byte arrays so the assembler can store a received
// frame straight into them and the layout never depends on host byte order.
struct file_packet {
    uint8_t kind;
    uint8_t origin;
    uint8_t cmd;
    uint8_t status; // a signed 8-bit value on the wire
    uint8_t fd[4];  // little-endian signed 32-bit
    uint8_t data[PACKET_DATA_ROOM];
    uint16_t length; // packet bytes, header included
};
static_assert(offsetof(file_packet, kind) == PACKET_KIND, "kind offset");
static_assert(offsetof(file_packet, origin) == PACKET_ORIGIN, "origin offset");
static_assert(offsetof(file_packet, cmd) == PACKET_CMD, "cmd offset");
static_assert(offsetof(file_packet, status) == PACKET_STATUS, "status offset");
static_assert(offsetof(file_packet, fd) == PACKET_FD, "fd offset");
static_assert(offsetof(file_packet, data) == PACKET_HEADER_SIZE, "data follows the header");
static_assert(offsetof(file_packet, length) == PACKET_HEADER_SIZE + PACKET_DATA_ROOM,
              "header and data are one run of 1496 bytes");

// The contiguous header + data bytes of a packet, as they travel.
inline uint8_t* packet_bytes(file_packet& packet) { return &packet.kind; }
inline const uint8_t* packet_bytes(const file_packet& packet) { return &packet.kind; }

// ---- Little-endian fields --------------------------------------------------
inline uint16_t load_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_le64(const uint8_t* p) {
    return static_cast<uint64_t>(load_le32(p)) | (static_cast<uint64_t>(load_le32(p + 4)) << 32);
}
inline int32_t load_le32_signed(const uint8_t* p) { return static_cast<int32_t>(load_le32(p)); }

inline void store_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void store_le32_signed(uint8_t* p, int32_t v) { store_le32(p, static_cast<uint32_t>(v)); }
inline void store_le64(uint8_t* p, uint64_t v) {
    store_le32(p, static_cast<uint32_t>(v));
    store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The header's fd field as a signed 32-bit number.
inline int32_t packet_fd(const file_packet& packet) { return load_le32_signed(packet.fd); }
// Path commands use only the low byte of fd: a signed 8-bit tag.
inline int8_t packet_fdpos(const file_packet& packet) { return static_cast<int8_t>(packet.fd[0]); }
inline uint16_t packet_data_length(const file_packet& packet) {
    return static_cast<uint16_t>(packet.length - PACKET_HEADER_SIZE);
}
