// SPDX-License-Identifier: MIT
#include "peer/frame_codec.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "peer/protocol_error.h"

namespace peer {
namespace {

std::string hex_byte(uint8_t value) {
    char text[8];
    snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

} // namespace

std::string command_name(uint8_t cmd) {
    const rfs_command_info* info = rfs_find_command(cmd);
    return info != nullptr ? info->name : "command " + std::to_string(cmd);
}

uint8_t request_origin(uint8_t cmd) {
    return ::rfs_request_origin(cmd);
}

uint8_t reply_origin(uint8_t cmd) {
    return ::rfs_reply_origin(cmd);
}

int32_t expected_reply_fd(uint8_t cmd, int32_t request_fd) {
    return ::rfs_expected_reply_fd(cmd, request_fd);
}

bytes build_packet(uint8_t cmd, int32_t fd, const bytes& data, uint8_t origin, uint8_t kind,
                   uint8_t status) {
    // Refused before anything is allocated, so no partly built packet exists. Data of exactly
    // RFS_MAX_PACKET_DATA bytes still passes.
    if (data.size() > RFS_MAX_PACKET_DATA) {
        throw std::invalid_argument("request data of " + std::to_string(data.size()) +
                                    " bytes is above the packet's " +
                                    std::to_string(RFS_MAX_PACKET_DATA));
    }
    bytes packet(RFS_PACKET_HEADER_SIZE + data.size());
    // The status arrives as an unsigned byte and is reinterpreted as signed, so passing 0xFF puts
    // -1 in the header.
    rfs_packet_put_header(packet.data(), kind, origin, cmd, static_cast<int8_t>(status), fd);
    std::copy(data.begin(), data.end(), packet.begin() + RFS_PACKET_HEADER_SIZE);
    return packet;
}

bytes wrap_frame(const bytes& packet) {
    if (packet.size() > RFS_MAX_PACKET_SIZE) {
        throw std::invalid_argument("packet of " + std::to_string(packet.size()) +
                                    " bytes does not fit a frame");
    }
    // The frame is sized for head, packet and tail at once. With a 4-byte head, and a checksum and
    // end marker behind, a 20-byte packet makes a 26-byte frame.
    bytes frame(packet.size() + RFS_FRAME_OVERHEAD);
    std::copy(packet.begin(), packet.end(), frame.begin() + RFS_FRAME_HEAD_SIZE);
    // Sealing follows the copy because the checksum is taken over the packet bytes. The size check
    // above keeps the narrowing to 16 bits from ever seeing more than RFS_MAX_PACKET_SIZE.
    rfs_frame_seal(frame.data(), static_cast<uint16_t>(packet.size()));
    return frame;
}

// Only the length is checked here. Field values are taken as they come, and for a reply
// check_reply_header judges them.
packet_fields parse_packet(const uint8_t* packet, size_t length) {
    if (length < RFS_PACKET_HEADER_SIZE) {
        throw std::invalid_argument("a packet of " + std::to_string(length) +
                                    " bytes is shorter than its header");
    }
    packet_fields fields;
    fields.kind = packet[RFS_PACKET_KIND];
    fields.origin = packet[RFS_PACKET_ORIGIN];
    fields.cmd = packet[RFS_PACKET_CMD];
    fields.status = static_cast<int8_t>(packet[RFS_PACKET_STATUS]);
    fields.fd = rfs_load_le32_signed(packet + RFS_PACKET_FD);
    // Everything after the header is data, so a packet of exactly header length gives an empty
    // vector. The length check above keeps this range from running backwards.
    fields.data.assign(packet + RFS_PACKET_HEADER_SIZE, packet + length);
    return fields;
}

void check_reply_header(const packet_fields& reply, uint8_t cmd, int32_t request_fd) {
    uint8_t header[RFS_PACKET_HEADER_SIZE];
    // The C check reads raw header bytes, so the decoded fields are packed again for it. The
    // reply's data takes no part in the check.
    rfs_packet_put_header(header, reply.kind, reply.origin, reply.cmd, reply.status, reply.fd);
    const int result = rfs_check_reply(header, RFS_PACKET_HEADER_SIZE, cmd, request_fd);
    // A reply that reports failure is still a valid answer to the request, so it returns normally
    // too. Callers must look at reply.status themselves.
    if (result == RFS_OK || result == RFS_FAILED) {
        return;
    }
    std::string what;
    switch (result) {
    case RFS_BAD_KIND:
        what = "kind is " + std::to_string(reply.kind) + ", not " +
               std::to_string(RFS_KIND_FILE_PACKET);
        break;
    case RFS_BAD_ORIGIN:
        what =
            "origin is " + hex_byte(reply.origin) + ", expected " + hex_byte(rfs_reply_origin(cmd));
        break;
    case RFS_BAD_CMD:
        what = "it echoes command " + std::to_string(reply.cmd);
        break;
    case RFS_BAD_FD:
        what = "fd is " + std::to_string(reply.fd) + ", expected " +
               std::to_string(rfs_expected_reply_fd(cmd, request_fd));
        break;
    default:
        what = "status is " + std::to_string(reply.status) + ", neither 0 nor -1";
        break;
    }
    throw protocol_error(fault::mismatch, command_name(cmd) + " reply: " + what);
}

std::string missing_of(const rfs_parser& parser) {
    switch (parser.stage) {
    case RFS_STAGE_ACK:
        return parser.ack_seen == 0 ? "no acknowledgement" : "an incomplete acknowledgement";
    case RFS_STAGE_HEAD:
        // Nothing stored means the stream stopped right after "OK". With 3 bytes stored the text
        // ends in "(3 of 4 bytes)".
        return parser.stored == 0 ? "\"OK\" but no reply"
                                  : "\"OK\" and an incomplete reply frame head (" +
                                        std::to_string(parser.stored) + " of 4 bytes)";
    case RFS_STAGE_BODY:
        // Here stored counts from the start marker, head included, so it compares directly with
        // frame_size.
        return "\"OK\" and an incomplete reply frame (" + std::to_string(parser.stored) + " of " +
               std::to_string(parser.frame_size) + " bytes)";
    default:
        return "nothing";
    }
}

std::string parse_fault_text(int result, const rfs_parser& parser) {
    const uint8_t* frame = parser.frame;
    switch (result) {
    case RFS_BAD_ACK:
        return "expected the acknowledgement \"OK\", got other bytes";
    case RFS_BAD_FRAME:
        // One result code covers two faults, and the stored count tells them apart. At exactly the
        // head size the head itself was rejected. A whole frame is always longer than that, so any
        // other count means the end marker was wrong.
        if (parser.stored == RFS_FRAME_HEAD_SIZE) {
            return "reply frame head " + hex_byte(frame[0]) + " .. " + hex_byte(frame[3]) +
                   " lacks the 0xF5 markers or declares " +
                   std::to_string(rfs_frame_declared_length(frame)) + " packet bytes, outside " +
                   std::to_string(RFS_PACKET_HEADER_SIZE) + ".." +
                   std::to_string(RFS_MAX_PACKET_SIZE);
        }
        return "reply frame ends in " + hex_byte(frame[parser.stored - 1]) + ", not 0xF6";
    case RFS_BAD_CHECKSUM: {
        // Recovers the packet length from the frame size: a 26-byte frame holds 20 packet bytes,
        // and its checksum sits at index 24, right behind them.
        const uint16_t length = static_cast<uint16_t>(parser.frame_size - RFS_FRAME_OVERHEAD);
        return "reply checksum is " + hex_byte(frame[RFS_FRAME_HEAD_SIZE + length]) +
               ", the packet sums to " +
               hex_byte(rfs_checksum8(frame + RFS_FRAME_HEAD_SIZE, length));
    }
    case RFS_STRAY_BYTES:
        return "stray byte(s) after the reply frame";
    default:
        return rfs_result_name(result);
    }
}

reply_reader::reply_reader() {
    // The parser stores the frame in this object's own frame_, so parser_ holds a pointer into the
    // object. That is why copying is written out by hand below.
    rfs_parser_begin(&parser_, frame_);
}

reply_reader::reply_reader(const reply_reader& other)
    : parser_(other.parser_), received_(other.received_) {
    std::copy(std::begin(other.frame_), std::end(other.frame_), frame_);
    // The copied parser_ still points at other's buffer. Without this line the copy would work on
    // the other reader's frame, and on freed memory once that reader is gone.
    parser_.frame = frame_;
}

reply_reader& reply_reader::operator=(const reply_reader& other) {
    parser_ = other.parser_;
    std::copy(std::begin(other.frame_), std::end(other.frame_), frame_);
    // Must come after parser_ is assigned, since that assignment brings in other's pointer.
    parser_.frame = frame_;
    received_ = other.received_;
    return *this;
}

bool reply_reader::feed(const uint8_t* data, size_t count) {
    // Recorded before parsing, so when feed throws, received() already includes the whole chunk
    // that held the offending bytes.
    received_.insert(received_.end(), data, data + count);
    const int result = rfs_parser_feed(&parser_, data, count);
    if (result == RFS_MORE) {
        return false;
    }
    if (result == RFS_OK) {
        return true;
    }
    // The text is built from the state the parser stopped in, such as its stored count and frame
    // bytes, so parser_ must not be reset before this.
    throw protocol_error(fault::malformed, parse_fault_text(result, parser_));
}

reply_reader::stage reply_reader::where() const {
    switch (parser_.stage) {
    case RFS_STAGE_ACK:
        return stage::ack;
    case RFS_STAGE_HEAD:
        return stage::head;
    case RFS_STAGE_BODY:
        return stage::body;
    default:
        return stage::done;
    }
}

packet_fields reply_reader::reply() const {
    // Calling this before feed has returned true is a caller's mistake rather than a channel
    // fault, hence logic_error and not protocol_error.
    if (parser_.stage != RFS_STAGE_DONE) {
        throw std::logic_error("reply_reader::reply before the frame is complete");
    }
    // parse_packet copies the data out of frame_, so the result stays valid after the reader is
    // reassigned or destroyed.
    return parse_packet(rfs_parser_packet(&parser_), rfs_parser_packet_length(&parser_));
}

std::string reply_reader::missing() const {
    return missing_of(parser_);
}

} // namespace peer
