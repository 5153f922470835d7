#include "peer/frame_codec.h"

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
    switch (cmd) {
    case CMD_CLOSE:
        return "close";
    case CMD_READ:
        return "read";
    case CMD_WRITE:
        return "write";
    case CMD_LSEEK:
        return "lseek";
    case CMD_FSIZE:
        return "fsize";
    case CMD_FTRUNC:
        return "ftrunc";
    case CMD_FLUSH:
        return "flush";
    case CMD_OPEN:
        return "open";
    case CMD_PATH_FSIZE:
        return "path_fsize";
    case CMD_STATFS:
        return "statfs";
    case CMD_STAT:
        return "stat";
    case CMD_REMOVE:
        return "remove";
    case CMD_MOVE:
        return "move";
    case CMD_LIST:
        return "list";
    case CMD_FIND:
        return "find";
    case CMD_CHDIR:
        return "chdir";
    case CMD_MKDIR:
        return "mkdir";
    default:
        return "command " + std::to_string(cmd);
    }
}

uint8_t request_origin(uint8_t cmd) {
    return is_descriptor_command(cmd) ? 0 : ORIGIN_PATH;
}

uint8_t reply_origin(uint8_t cmd) {
    return is_descriptor_command(cmd) ? ORIGIN_DESCRIPTOR_REPLY : ORIGIN_PATH_REPLY;
}

int32_t expected_reply_fd(uint8_t cmd, int32_t request_fd) {
    if (is_descriptor_command(cmd)) {
        return request_fd;
    }
    return static_cast<int8_t>(static_cast<uint32_t>(request_fd) & 0xFFu);
}

bytes build_packet(uint8_t cmd, int32_t fd, const bytes& data, uint8_t origin, uint8_t kind,
                   uint8_t status) {
    if (data.size() > MAX_PACKET_DATA) {
        throw std::invalid_argument("request data of " + std::to_string(data.size()) +
                                    " bytes is above the packet's " +
                                    std::to_string(MAX_PACKET_DATA));
    }
    bytes packet(PACKET_HEADER_SIZE);
    packet[PACKET_KIND] = kind;
    packet[PACKET_ORIGIN] = origin;
    packet[PACKET_CMD] = cmd;
    packet[PACKET_STATUS] = status;
    store_le32_signed(&packet[PACKET_FD], fd);
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

bytes wrap_frame(const bytes& packet) {
    if (packet.size() > MAX_PACKET_SIZE) {
        throw std::invalid_argument("packet of " + std::to_string(packet.size()) +
                                    " bytes does not fit a frame");
    }
    const auto length = static_cast<uint16_t>(packet.size());
    bytes frame(FRAME_HEAD_SIZE);
    frame[FRAME_HEAD_START] = FRAME_START;
    frame[FRAME_HEAD_LENGTH_HIGH] = static_cast<uint8_t>(length >> 8);
    frame[FRAME_HEAD_LENGTH_LOW] = static_cast<uint8_t>(length);
    frame[FRAME_HEAD_MARK] = FRAME_START;
    frame.insert(frame.end(), packet.begin(), packet.end());
    frame.push_back(checksum8(packet.data(), length));
    frame.push_back(FRAME_END);
    return frame;
}

packet_fields parse_packet(const uint8_t* packet, size_t length) {
    if (length < PACKET_HEADER_SIZE) {
        throw std::invalid_argument("a packet of " + std::to_string(length) +
                                    " bytes is shorter than its header");
    }
    packet_fields fields;
    fields.kind = packet[PACKET_KIND];
    fields.origin = packet[PACKET_ORIGIN];
    fields.cmd = packet[PACKET_CMD];
    fields.status = static_cast<int8_t>(packet[PACKET_STATUS]);
    fields.fd = load_le32_signed(packet + PACKET_FD);
    fields.data.assign(packet + PACKET_HEADER_SIZE, packet + length);
    return fields;
}

void check_reply_header(const packet_fields& reply, uint8_t cmd, int32_t request_fd) {
    const auto fail = [&](const std::string& what) {
        throw protocol_error(fault::mismatch, command_name(cmd) + " reply: " + what);
    };
    if (reply.kind != KIND_FILE_PACKET) {
        fail("kind is " + std::to_string(reply.kind) + ", not " + std::to_string(KIND_FILE_PACKET));
    }
    if (reply.origin != reply_origin(cmd)) {
        fail("origin is " + hex_byte(reply.origin) + ", expected " + hex_byte(reply_origin(cmd)));
    }
    if (reply.cmd != cmd) {
        fail("it echoes command " + std::to_string(reply.cmd));
    }
    const int32_t fd = expected_reply_fd(cmd, request_fd);
    if (reply.fd != fd) {
        fail("fd is " + std::to_string(reply.fd) + ", expected " + std::to_string(fd));
    }
    if (reply.status != STATUS_OK && reply.status != STATUS_FAILED) {
        fail("status is " + std::to_string(reply.status) + ", neither 0 nor -1");
    }
}

bool reply_reader::feed(const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t byte = data[i];
        const size_t at = received_.size();
        received_.push_back(byte);
        switch (stage_) {
        case stage::ack:
            if (byte != static_cast<uint8_t>(FRAME_ACK[at])) {
                throw protocol_error(fault::malformed,
                                     "expected the acknowledgement \"OK\", got byte " +
                                         hex_byte(byte) + " at offset " + std::to_string(at));
            }
            if (at + 1 == sizeof FRAME_ACK) {
                stage_ = stage::head;
            }
            break;
        case stage::head:
            if (at + 1 - frame_start_ == FRAME_HEAD_SIZE) {
                check_head();
                stage_ = stage::body;
            }
            break;
        case stage::body:
            if (at + 1 - frame_start_ == packet_length_ + FRAME_OVERHEAD) {
                check_frame_end();
                stage_ = stage::done;
            }
            break;
        case stage::done:
            throw protocol_error(fault::malformed,
                                 std::to_string(count - i) +
                                     " stray byte(s) after the reply frame, first " +
                                     hex_byte(byte));
        }
    }
    return stage_ == stage::done;
}

void reply_reader::check_head() {
    const uint8_t* head = &received_[frame_start_];
    if (head[FRAME_HEAD_START] != FRAME_START || head[FRAME_HEAD_MARK] != FRAME_START) {
        throw protocol_error(fault::malformed, "reply frame head " + hex_byte(head[0]) + " .. " +
                                                   hex_byte(head[3]) + " lacks the 0xF5 markers");
    }
    packet_length_ =
        static_cast<size_t>(head[FRAME_HEAD_LENGTH_HIGH]) << 8 | head[FRAME_HEAD_LENGTH_LOW];
    if (packet_length_ < PACKET_HEADER_SIZE || packet_length_ > MAX_PACKET_SIZE) {
        throw protocol_error(fault::malformed,
                             "reply frame declares " + std::to_string(packet_length_) +
                                 " packet bytes, outside " + std::to_string(PACKET_HEADER_SIZE) +
                                 ".." + std::to_string(MAX_PACKET_SIZE));
    }
}

void reply_reader::check_frame_end() {
    const uint8_t* packet = &received_[frame_start_ + FRAME_HEAD_SIZE];
    const uint8_t sum = packet[packet_length_];
    const uint8_t end = packet[packet_length_ + 1];
    if (end != FRAME_END) {
        throw protocol_error(fault::malformed,
                             "reply frame ends in " + hex_byte(end) + ", not 0xF6");
    }
    const uint8_t expected = checksum8(packet, static_cast<uint16_t>(packet_length_));
    if (sum != expected) {
        throw protocol_error(fault::malformed, "reply checksum is " + hex_byte(sum) +
                                                   ", the packet sums to " + hex_byte(expected));
    }
}

packet_fields reply_reader::reply() const {
    if (stage_ != stage::done) {
        throw std::logic_error("reply_reader::reply before the frame is complete");
    }
    return parse_packet(&received_[frame_start_ + FRAME_HEAD_SIZE], packet_length_);
}

std::string reply_reader::missing() const {
    switch (stage_) {
    case stage::ack:
        return received_.empty() ? "no acknowledgement" : "an incomplete acknowledgement";
    case stage::head:
        return received_.size() == frame_start_
                   ? "\"OK\" but no reply"
                   : "\"OK\" and an incomplete reply frame head (" +
                         std::to_string(received_.size() - frame_start_) + " of 4 bytes)";
    case stage::body:
        return "\"OK\" and an incomplete reply frame (" +
               std::to_string(received_.size() - frame_start_) + " of " +
               std::to_string(packet_length_ + FRAME_OVERHEAD) + " bytes)";
    case stage::done:
        break;
    }
    return "nothing";
}

} // namespace peer
