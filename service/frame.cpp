// SPDX-License-Identifier: MIT
#include "service/frame.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "service/dispatch.h"

namespace {

frame_assembler assembler;

// Room after the frame head: the largest packet plus checksum and end marker.
constexpr uint16_t RECEIVE_ROOM = RFS_PACKET_HEADER_SIZE + PACKET_DATA_ROOM; // 1496

rfs_frame_result complete_frame() {
    file_packet& packet = assembler.received;
    uint8_t* stored = packet_bytes(packet);
    const uint16_t length = packet.length;
    assembler.accumulated = 0;
    if (stored[length + 1] != RFS_FRAME_END) {
        return RFS_FRAME_BAD_END;
    }
    if (stored[length] != rfs_checksum8(stored, length)) {
        return RFS_FRAME_BAD_CHECKSUM;
    }
    // The request's time is taken here, before anything the service does for
    // it (the dispatcher's sync() above all), so the listing's idle limit
    // counts only the client's own delay.
    timeval arrived{};
    gettimeofday(&arrived, nullptr);
    printf("rFs svc got frame, resp\n\r");
    // The acknowledgement's result is deliberately not looked at: the peer
    // learns of a lost frame only from the missing "OK".
    ssize_t ignored = write(channel_fd(), RFS_FRAME_ACK, sizeof RFS_FRAME_ACK);
    (void)ignored;
    if (packet.kind == RFS_KIND_FILE_PACKET) {
        dispatch_packet(packet, arrived);
    }
    return RFS_FRAME_OK;
}

rfs_frame_result start_frame(const uint8_t* bytes, uint16_t count) {
    if (count <= RFS_FRAME_HEAD_SIZE + 1) {
        return RFS_FRAME_TOO_SHORT;
    }
    if (bytes[RFS_FRAME_HEAD_START] != RFS_FRAME_START) {
        return RFS_FRAME_BAD_START;
    }
    if (bytes[RFS_FRAME_HEAD_MARK] != RFS_FRAME_START) {
        return RFS_FRAME_BAD_MARK;
    }
    const uint16_t length = rfs_frame_declared_length(bytes);
    // Lengths of 1495 to 1500 pass the protocol's limit of 1500 but cannot be
    // stored behind the head; they are refused here like any oversize length.
    if (length > RFS_FRAME_LENGTH_LIMIT || length > RFS_MAX_PACKET_SIZE) {
        return RFS_FRAME_BAD_LENGTH;
    }
    assembler.received.length = length;
    const uint32_t whole = uint32_t{length} + RFS_FRAME_OVERHEAD;
    if (count < whole) {
        assembler.pending = true;
        assembler.accumulated = static_cast<uint16_t>(count - RFS_FRAME_HEAD_SIZE);
        memcpy(packet_bytes(assembler.received), bytes + RFS_FRAME_HEAD_SIZE,
               assembler.accumulated);
        return RFS_FRAME_PENDING;
    }
    if (count > whole) {
        // A frame must start a read and end it; bytes behind it refuse the read.
        return RFS_FRAME_OVERRUN;
    }
    memcpy(packet_bytes(assembler.received), bytes + RFS_FRAME_HEAD_SIZE, length + 2u);
    return complete_frame();
}

rfs_frame_result continue_frame(const uint8_t* bytes, uint16_t count) {
    const uint32_t expected = uint32_t{assembler.received.length} + 2u;
    if (uint32_t{assembler.accumulated} + count > expected) {
        assembler.received.length = 0;
        assembler.pending = false;
        assembler.accumulated = 0;
        printf("recv frame too long\n\r");
        return RFS_FRAME_OVERRUN;
    }
    // Appended as it comes: a continuation is never searched for markers.
    if (count != 0) {
        memcpy(packet_bytes(assembler.received) + assembler.accumulated, bytes, count);
    }
    assembler.accumulated = static_cast<uint16_t>(assembler.accumulated + count);
    if (assembler.accumulated != expected) {
        printf("need pending again\n\r");
        return RFS_FRAME_PENDING;
    }
    assembler.pending = false;
    return complete_frame();
}

} // namespace

static_assert(RECEIVE_ROOM == RFS_MAX_PACKET_SIZE + 2, "received packet holds L + 2 bytes");

const frame_assembler& assembler_state() {
    return assembler;
}

void reset_frame_assembler() {
    assembler = frame_assembler{};
}

rfs_frame_result assemble_frame(const uint8_t* bytes, uint16_t count) {
    return assembler.pending ? continue_frame(bytes, count) : start_frame(bytes, count);
}
