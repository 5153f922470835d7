// SPDX-License-Identifier: MIT
// The client's view of the wire in C++ terms: request packets and their
// frames, and the reader that takes the byte stream coming back ("OK", then
// one reply frame, in whatever pieces the channel delivers them) and checks
// it. Thin: the layouts are protocol/'s, the parsing is the C client's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/rfs_parser.h"
#include "protocol/protocol.h"

namespace peer {

using bytes = std::vector<uint8_t>;

// A request carries RFS_ORIGIN_PATH for path commands and nothing for descriptor
// commands; the service accepts either, this is the convention of the board's
// own client.
uint8_t request_origin(uint8_t cmd);
// What a reply to cmd must carry in origin.
uint8_t reply_origin(uint8_t cmd);
// What a reply must carry in fd: a descriptor as sent, or the low byte of a
// path command's fd field (the fdpos tag) sign-extended to 32 bits.
int32_t expected_reply_fd(uint8_t cmd, int32_t request_fd);
// "open", "read", ... for the 17 commands; "command N" for any other code.
std::string command_name(uint8_t cmd);

// Header and data of one packet; throws std::invalid_argument when the data
// does not fit (more than RFS_MAX_PACKET_DATA bytes).
bytes build_packet(uint8_t cmd, int32_t fd, const bytes& data, uint8_t origin,
                   uint8_t kind = RFS_KIND_FILE_PACKET, uint8_t status = 0);
// F5 | L (big-endian) | F5 | packet | rfs_checksum8 | F6.
bytes wrap_frame(const bytes& packet);

// A decoded packet (request or reply).
struct packet_fields {
    uint8_t kind = 0;
    uint8_t origin = 0;
    uint8_t cmd = 0;
    int8_t status = 0;
    int32_t fd = 0;
    bytes data;
};
// At least RFS_PACKET_HEADER_SIZE bytes, else std::invalid_argument.
packet_fields parse_packet(const uint8_t* packet, size_t length);

// Throws protocol_error(mismatch) unless the reply answers a request of cmd
// sent with request_fd: kind 1, the reply origin of its class, cmd echoed,
// fd echoed (tag sign-extended), status 0 or -1.
void check_reply_header(const packet_fields& reply, uint8_t cmd, int32_t request_fd);

// Follows the bytes of one exchange as they arrive. Anything that cannot be
// "OK" followed by one well-formed frame throws protocol_error(malformed) at
// the first byte that proves it.
class reply_reader {
  public:
    enum class stage { ack, head, body, done };

    reply_reader();
    reply_reader(const reply_reader& other);
    reply_reader& operator=(const reply_reader& other);

    // Returns true once the acknowledgement and a whole, checked frame are in.
    // After that every further byte is a stray byte and throws.
    bool feed(const uint8_t* data, size_t count);
    bool feed(const bytes& data) { return feed(data.data(), data.size()); }

    stage where() const;
    bool acknowledged() const { return rfs_parser_acknowledged(&parser_); }
    // Everything received so far, "OK" included.
    const bytes& received() const { return received_; }
    // The packet of the completed reply frame.
    packet_fields reply() const;
    // What the exchange still lacks, for a time-out message.
    std::string missing() const;

  private:
    rfs_parser parser_{};
    uint8_t frame_[RFS_MAX_FRAME_SIZE] = {};
    bytes received_;
};

// What an exchange the C parser followed still lacks ("no acknowledgement",
// "\"OK\" but no reply", ...).
std::string missing_of(const rfs_parser& parser);
// One line for a parser's or a reply check's result: what was wrong.
std::string parse_fault_text(int result, const rfs_parser& parser);

} // namespace peer
