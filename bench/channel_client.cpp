#include "bench/channel_client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bench {

namespace {

// The wait for a reply looks at the server's life this often.
constexpr int LIFE_CHECK_MS = 200;

} // namespace

channel_client::channel_client(int fd, std::chrono::milliseconds reply_limit,
                               std::function<bool()> alive)
    : fd_(fd), reply_limit_(reply_limit), alive_(std::move(alive)) {}

void channel_client::write_all(const uint8_t* bytes, size_t count) {
    // One write per frame: the server reads a frame whole only if it is
    // written whole.
    while (count > 0) {
        const ssize_t put = write(fd_, bytes, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            throw std::runtime_error(std::string("write to the channel failed: ") +
                                     strerror(errno));
        }
        bytes += put;
        count -= static_cast<size_t>(put);
    }
}

void channel_client::fill(size_t count, uint8_t cmd) {
    if (rx_end_ - rx_begin_ >= count) {
        return;
    }
    if (rx_begin_ > 0) {
        memmove(rx_, rx_ + rx_begin_, rx_end_ - rx_begin_);
        rx_end_ -= rx_begin_;
        rx_begin_ = 0;
    }
    long waited_ms = 0;
    while (rx_end_ < count) {
        pollfd readable{fd_, POLLIN, 0};
        const int ready = poll(&readable, 1, LIFE_CHECK_MS);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            waited_ms += LIFE_CHECK_MS;
            if (alive_ && !alive_()) {
                throw std::runtime_error("the server ended while command " + std::to_string(cmd) +
                                         " waited for its reply");
            }
            if (waited_ms >= reply_limit_.count()) {
                throw std::runtime_error("no reply to command " + std::to_string(cmd) + " within " +
                                         std::to_string(reply_limit_.count()) + " ms");
            }
            continue;
        }
        if (ready < 0) {
            throw std::runtime_error(std::string("poll of the channel: ") + strerror(errno));
        }
        const ssize_t got = read(fd_, rx_ + rx_end_, sizeof rx_ - rx_end_);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw std::runtime_error("the channel closed while waiting for the reply to command " +
                                     std::to_string(cmd));
        }
        rx_end_ += static_cast<size_t>(got);
    }
}

const file_packet& channel_client::transact(uint8_t cmd, int32_t fd_field, const uint8_t* data,
                                            uint16_t length) {
    if (length > MAX_PACKET_DATA) {
        throw std::runtime_error("request data too long");
    }
    const uint16_t packet_length = static_cast<uint16_t>(PACKET_HEADER_SIZE + length);
    uint8_t* packet = tx_ + FRAME_HEAD_SIZE;
    tx_[FRAME_HEAD_START] = FRAME_START;
    tx_[FRAME_HEAD_LENGTH_HIGH] = static_cast<uint8_t>(packet_length >> 8);
    tx_[FRAME_HEAD_LENGTH_LOW] = static_cast<uint8_t>(packet_length);
    tx_[FRAME_HEAD_MARK] = FRAME_START;
    packet[PACKET_KIND] = KIND_FILE_PACKET;
    packet[PACKET_ORIGIN] = is_descriptor_command(cmd) ? 0 : ORIGIN_PATH;
    packet[PACKET_CMD] = cmd;
    packet[PACKET_STATUS] = 0;
    store_le32_signed(packet + PACKET_FD, fd_field);
    if (length > 0) {
        memcpy(packet + PACKET_HEADER_SIZE, data, length);
    }
    packet[packet_length] = checksum8(packet, packet_length);
    packet[packet_length + 1] = FRAME_END;
    write_all(tx_, packet_length + size_t{FRAME_OVERHEAD});
    ++requests_;

    fill(sizeof FRAME_ACK + FRAME_HEAD_SIZE, cmd);
    const uint8_t* in = rx_ + rx_begin_;
    if (memcmp(in, FRAME_ACK, sizeof FRAME_ACK) != 0) {
        throw std::runtime_error("command " + std::to_string(cmd) + " was not acknowledged");
    }
    rx_begin_ += sizeof FRAME_ACK;
    in = rx_ + rx_begin_;
    if (in[FRAME_HEAD_START] != FRAME_START || in[FRAME_HEAD_MARK] != FRAME_START) {
        throw std::runtime_error("reply to command " + std::to_string(cmd) + " is not a frame");
    }
    const uint16_t reply_length =
        static_cast<uint16_t>(in[FRAME_HEAD_LENGTH_HIGH] << 8 | in[FRAME_HEAD_LENGTH_LOW]);
    if (reply_length < PACKET_HEADER_SIZE || reply_length > MAX_PACKET_SIZE) {
        throw std::runtime_error("reply to command " + std::to_string(cmd) +
                                 " declares a bad length");
    }
    fill(size_t{reply_length} + FRAME_OVERHEAD, cmd);
    in = rx_ + rx_begin_;
    const uint8_t* body = in + FRAME_HEAD_SIZE;
    if (body[reply_length] != checksum8(body, reply_length) ||
        body[reply_length + 1] != FRAME_END) {
        throw std::runtime_error("reply to command " + std::to_string(cmd) +
                                 " has a bad checksum or end marker");
    }
    memcpy(packet_bytes(reply_), body, reply_length);
    reply_.length = reply_length;
    rx_begin_ += size_t{reply_length} + FRAME_OVERHEAD;
    if (reply_.cmd != cmd) {
        throw std::runtime_error("reply echoes command " + std::to_string(reply_.cmd) +
                                 " to command " + std::to_string(cmd));
    }
    return reply_;
}

} // namespace bench
