// SPDX-License-Identifier: MIT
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

size_t channel_client::receive_exchange(uint8_t cmd) {
    // The one receive loop: "OK" and the reply frame, in whatever pieces the
    // channel delivers them. The exchange's size is known once the frame head
    // is in; until then it is at least the acknowledgement and the head.
    const size_t head_end = RFS_FRAME_ACK_SIZE + RFS_FRAME_HEAD_SIZE;
    size_t have = 0;
    size_t need = head_end;
    long waited_ms = 0;
    while (have < need) {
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
        // As much as the buffer takes, so "OK" and a whole reply usually
        // arrive in one read; bytes beyond the exchange are an error below.
        const ssize_t got = read(fd_, rx_ + have, sizeof rx_ - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw std::runtime_error("the channel closed while waiting for the reply to command " +
                                     std::to_string(cmd));
        }
        have += static_cast<size_t>(got);
        if (need == head_end && have >= head_end) {
            if (memcmp(rx_, RFS_FRAME_ACK, RFS_FRAME_ACK_SIZE) != 0) {
                throw std::runtime_error("command " + std::to_string(cmd) +
                                         " was not acknowledged");
            }
            const uint8_t* head = rx_ + RFS_FRAME_ACK_SIZE;
            if (head[RFS_FRAME_HEAD_START] != RFS_FRAME_START ||
                head[RFS_FRAME_HEAD_MARK] != RFS_FRAME_START) {
                throw std::runtime_error("reply to command " + std::to_string(cmd) +
                                         " is not a frame");
            }
            const uint16_t reply_length = rfs_frame_declared_length(head);
            if (reply_length < RFS_PACKET_HEADER_SIZE || reply_length > RFS_MAX_PACKET_SIZE) {
                throw std::runtime_error("reply to command " + std::to_string(cmd) +
                                         " declares a bad length");
            }
            need = RFS_FRAME_ACK_SIZE + size_t{reply_length} + RFS_FRAME_OVERHEAD;
        }
    }
    if (have > need) {
        throw std::runtime_error(std::to_string(have - need) +
                                 " stray bytes after the reply to command " + std::to_string(cmd));
    }
    return have;
}

reply_view channel_client::transact(uint8_t cmd, int32_t fd_field, const uint8_t* data,
                                    uint16_t length) {
    if (length > RFS_MAX_PACKET_DATA) {
        throw std::runtime_error("request data too long");
    }
    uint8_t* packet = tx_ + RFS_FRAME_HEAD_SIZE;
    rfs_packet_put_header(packet, RFS_KIND_FILE_PACKET, rfs_request_origin(cmd), cmd, 0, fd_field);
    if (length > 0) {
        memcpy(packet + RFS_PACKET_HEADER_SIZE, data, length);
    }
    write_all(tx_, rfs_frame_seal(tx_, static_cast<uint16_t>(RFS_PACKET_HEADER_SIZE + length)));
    ++requests_;

    receive_exchange(cmd);
    const uint8_t* head = rx_ + RFS_FRAME_ACK_SIZE;
    const uint16_t reply_length = rfs_frame_declared_length(head);
    const uint8_t* body = head + RFS_FRAME_HEAD_SIZE;
    if (body[reply_length] != rfs_checksum8(body, reply_length) ||
        body[reply_length + 1] != RFS_FRAME_END) {
        throw std::runtime_error("reply to command " + std::to_string(cmd) +
                                 " has a bad checksum or end marker");
    }
    if (body[RFS_PACKET_CMD] != cmd) {
        throw std::runtime_error("reply echoes command " + std::to_string(body[RFS_PACKET_CMD]) +
                                 " to command " + std::to_string(cmd));
    }
    reply_view reply;
    reply.status = static_cast<int8_t>(body[RFS_PACKET_STATUS]);
    reply.data = body + RFS_PACKET_HEADER_SIZE;
    reply.length = static_cast<uint16_t>(reply_length - RFS_PACKET_HEADER_SIZE);
    return reply;
}

} // namespace bench
