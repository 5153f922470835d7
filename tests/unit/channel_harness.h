// SPDX-License-Identifier: MIT
// In-process test seam: the service's channel is one end of a socket pair,
// its standard output a file, so a test sees exactly what goes onto the
// channel and into the log for each request it feeds to the assembler.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "channel/file_packet.h"
#include "service/frame.h"
#include "service/main_loop.h"

namespace test {

using bytes = std::vector<uint8_t>;

inline bytes as_bytes(const std::string& text) {
    return bytes(text.begin(), text.end());
}

// A packet's bytes: header then data.
inline bytes packet(uint8_t cmd, int32_t fd, const bytes& data = {}, uint8_t origin = 0x10,
                    uint8_t kind = RFS_KIND_FILE_PACKET) {
    // The data first, then the header in front of it: GCC 12 takes an
    // insert or a copy behind a header it can size for a write past its
    // bounds (-Warray-bounds, -Wstringop-overflow).
    bytes out(data);
    out.insert(out.begin(), RFS_PACKET_HEADER_SIZE, 0);
    out[RFS_PACKET_KIND] = kind;
    out[RFS_PACKET_ORIGIN] = origin;
    out[RFS_PACKET_CMD] = cmd;
    out[RFS_PACKET_STATUS] = 0;
    rfs_store_le32_signed(&out[RFS_PACKET_FD], fd);
    return out;
}

// A whole frame around packet bytes.
inline bytes frame(const bytes& packet_bytes) {
    const size_t size = packet_bytes.size();
    bytes out(size + RFS_FRAME_OVERHEAD);
    out[0] = RFS_FRAME_START;
    out[1] = static_cast<uint8_t>(size >> 8);
    out[2] = static_cast<uint8_t>(size);
    out[3] = RFS_FRAME_START;
    std::copy(packet_bytes.begin(), packet_bytes.end(), out.begin() + RFS_FRAME_HEAD_SIZE);
    out[RFS_FRAME_HEAD_SIZE + size] =
        rfs_checksum8(packet_bytes.data(), static_cast<uint16_t>(size));
    out[RFS_FRAME_HEAD_SIZE + size + 1] = RFS_FRAME_END;
    return out;
}

struct reply {
    uint8_t kind, origin, cmd;
    int8_t status;
    int32_t fd;
    bytes data;
};

class channel_harness {
  public:
    channel_harness() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            throw std::runtime_error("socketpair");
        }
        reset_frame_assembler(); // every test starts with no frame pending
        set_channel_fd(pair[0]);
        peer_ = pair[1];
        fcntl(peer_, F_SETFL, O_NONBLOCK);
        fflush(stdout);
        saved_stdout_ = dup(STDOUT_FILENO);
        log_ = tmpfile();
        dup2(fileno(log_), STDOUT_FILENO);
    }
    ~channel_harness() {
        fflush(stdout);
        if (::testing::Test::HasFailure()) {
            // gtest's failure messages went into the captured log too: show it all.
            std::string all;
            char chunk[4096];
            fseek(log_, 0, SEEK_SET);
            size_t got;
            while ((got = fread(chunk, 1, sizeof chunk, log_)) > 0) {
                all.append(chunk, got);
            }
            ssize_t ignored = write(saved_stdout_, all.data(), all.size());
            (void)ignored;
        }
        dup2(saved_stdout_, STDOUT_FILENO);
        close(saved_stdout_);
        fclose(log_);
        close(channel_fd());
        close(peer_);
        set_channel_fd(-1);
    }
    channel_harness(const channel_harness&) = delete;
    channel_harness& operator=(const channel_harness&) = delete;

    // One read of the channel as the loop hands it on.
    rfs_frame_result feed(const bytes& read) {
        return assemble_frame(read.data(), static_cast<uint16_t>(read.size()));
    }
    // A whole request in one read; returns the assembler's result.
    rfs_frame_result request(uint8_t cmd, int32_t fd, const bytes& data = {},
                             uint8_t origin = 0x10) {
        return feed(frame(packet(cmd, fd, data, origin)));
    }

    // What the service printed since the last call.
    std::string take_log() {
        fflush(stdout);
        std::string text;
        char chunk[4096];
        fseek(log_, static_cast<long>(log_read_), SEEK_SET);
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, log_)) > 0) {
            text.append(chunk, got);
        }
        log_read_ += text.size();
        return text;
    }

    // Every byte the service wrote to the channel since the last call.
    bytes take_channel() {
        bytes out;
        uint8_t chunk[4096];
        ssize_t got;
        while ((got = read(peer_, chunk, sizeof chunk)) > 0) {
            out.insert(out.end(), chunk, chunk + got);
        }
        return out;
    }

    // Expects "OK" followed by exactly one well-formed reply frame, or "OK"
    // alone (nullopt). Anything else fails the calling test via exception.
    std::optional<reply> take_reply() {
        const bytes out = take_channel();
        if (out.size() < 2 || out[0] != 'O' || out[1] != 'K') {
            throw std::runtime_error("no \"OK\" acknowledgement on the channel");
        }
        if (out.size() == 2) {
            return std::nullopt;
        }
        return parse_frame(bytes(out.begin() + 2, out.end()));
    }

    static reply parse_frame(const bytes& f) {
        if (f.size() < RFS_FRAME_OVERHEAD + RFS_PACKET_HEADER_SIZE || f[0] != RFS_FRAME_START ||
            f[3] != RFS_FRAME_START) {
            throw std::runtime_error("malformed reply frame head");
        }
        const size_t length = static_cast<size_t>(f[1]) << 8 | f[2];
        if (f.size() != length + RFS_FRAME_OVERHEAD || f.back() != RFS_FRAME_END) {
            throw std::runtime_error("reply frame length or end marker wrong");
        }
        if (f[4 + length] != rfs_checksum8(&f[4], static_cast<uint16_t>(length))) {
            throw std::runtime_error("reply checksum wrong");
        }
        const uint8_t* p = &f[4];
        reply r{p[RFS_PACKET_KIND],
                p[RFS_PACKET_ORIGIN],
                p[RFS_PACKET_CMD],
                static_cast<int8_t>(p[RFS_PACKET_STATUS]),
                rfs_load_le32_signed(p + RFS_PACKET_FD),
                bytes(p + RFS_PACKET_HEADER_SIZE, p + length)};
        return r;
    }

    int peer() const { return peer_; }

  private:
    int peer_ = -1;
    int saved_stdout_ = -1;
    FILE* log_ = nullptr;
    size_t log_read_ = 0;
};

} // namespace test
