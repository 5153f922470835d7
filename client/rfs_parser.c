/* SPDX-License-Identifier: MIT */
#include "client/rfs_parser.h"

/* Rearms the parser for one exchange. The buffer's old bytes stay, because stored alone says how
   much of frame is valid. */
void rfs_parser_begin(struct rfs_parser* parser, uint8_t* frame) {
    parser->frame = frame;
    parser->stored = 0;
    /* The full size is not known yet, so the first target is the head alone; parser_take_head
       raises it once the declared length is in. */
    parser->frame_size = RFS_FRAME_HEAD_SIZE;
    parser->stage = RFS_STAGE_ACK;
    parser->ack_seen = 0;
    parser->result = RFS_MORE;
}

/* Remains true after a later failure, since parser_fail leaves ack_seen alone. */
bool rfs_parser_acknowledged(const struct rfs_parser* parser) {
    return parser->ack_seen == RFS_FRAME_ACK_SIZE;
}

/* Entering RFS_STAGE_FAILED makes the error sticky: rfs_parser_feed then returns the saved result
   without looking at further bytes. */
static int parser_fail(struct rfs_parser* parser, int result) {
    parser->stage = RFS_STAGE_FAILED;
    parser->result = (int8_t)result;
    return result;
}

/* The head is in: its markers and declared length decide the frame's size. */
static int parser_take_head(struct rfs_parser* parser) {
    const uint8_t* head = parser->frame;
    if (head[RFS_FRAME_HEAD_START] != RFS_FRAME_START ||
        head[RFS_FRAME_HEAD_MARK] != RFS_FRAME_START) {
        return parser_fail(parser, RFS_BAD_FRAME);
    }
    const uint16_t length = rfs_frame_declared_length(head);
    /* The length comes off the link and sets how far rfs_parser_feed will store, so it must be
       bounded before frame_size is derived from it. The lower bound guarantees a complete packet
       header. */
    if (length < RFS_PACKET_HEADER_SIZE || length > RFS_MAX_PACKET_SIZE) {
        return parser_fail(parser, RFS_BAD_FRAME);
    }
    parser->frame_size = (uint16_t)(length + RFS_FRAME_OVERHEAD);
    parser->stage = RFS_STAGE_BODY;
    return RFS_MORE;
}

/* The whole frame is in: end marker, then checksum. */
static int parser_take_frame(struct rfs_parser* parser) {
    const uint16_t length = (uint16_t)(parser->frame_size - RFS_FRAME_OVERHEAD);
    const uint8_t* packet = parser->frame + RFS_FRAME_HEAD_SIZE;
    /* The checksum follows the packet and the end marker follows that: with a length of 100 they
       are packet[100] and packet[101]. A frame with both wrong reports RFS_BAD_FRAME. */
    if (packet[length + 1] != RFS_FRAME_END) {
        return parser_fail(parser, RFS_BAD_FRAME);
    }
    if (packet[length] != rfs_checksum8(packet, length)) {
        return parser_fail(parser, RFS_BAD_CHECKSUM);
    }
    parser->stage = RFS_STAGE_DONE;
    parser->result = RFS_OK;
    return RFS_OK;
}

int rfs_parser_feed(struct rfs_parser* parser, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t byte = bytes[i];
        int step = RFS_MORE;
        switch (parser->stage) {
        case RFS_STAGE_ACK:
            if (byte != (uint8_t)RFS_FRAME_ACK[parser->ack_seen]) {
                return parser_fail(parser, RFS_BAD_ACK);
            }
            if (++parser->ack_seen == RFS_FRAME_ACK_SIZE) {
                parser->stage = RFS_STAGE_HEAD;
            }
            break;
        case RFS_STAGE_HEAD:
        case RFS_STAGE_BODY:
            /* Stored forward, byte by byte: a source inside the buffer is
             * never behind the store position, so nothing is overwritten
             * before it is read. */
            parser->frame[parser->stored++] = byte;
            /* Reached twice in a good exchange: at the end of the head, where frame_size grows and
               storing goes on, and at the end of the frame. */
            if (parser->stored == parser->frame_size) {
                step = parser->stage == RFS_STAGE_HEAD ? parser_take_head(parser)
                                                       : parser_take_frame(parser);
            }
            break;
        /* A surplus byte turns a finished frame into a failed one, even when it arrives in the
           same call, and rfs_parser_packet_length then gives 0. */
        case RFS_STAGE_DONE:
            return parser_fail(parser, RFS_STRAY_BYTES);
        default:
            return parser->result;
        }
        /* RFS_OK does not end the loop, so that bytes left over after the frame still reach the
           RFS_STAGE_DONE case. */
        if (step != RFS_MORE && step != RFS_OK) {
            return step;
        }
    }
    return parser->result;
}

const uint8_t* rfs_parser_packet(const struct rfs_parser* parser) {
    return parser->frame + RFS_FRAME_HEAD_SIZE;
}

uint16_t rfs_parser_packet_length(const struct rfs_parser* parser) {
    return parser->stage == RFS_STAGE_DONE ? (uint16_t)(parser->frame_size - RFS_FRAME_OVERHEAD)
                                           : 0;
}

/* The length test comes first because the fields are read at fixed offsets; after it, the first
   mismatch decides the result. */
int rfs_check_reply(const uint8_t* packet, uint16_t length, uint8_t cmd, int32_t request_fd) {
    if (length < RFS_PACKET_HEADER_SIZE) {
        return RFS_BAD_FRAME;
    }
    if (packet[RFS_PACKET_KIND] != RFS_KIND_FILE_PACKET) {
        return RFS_BAD_KIND;
    }
    if (packet[RFS_PACKET_ORIGIN] != rfs_reply_origin(cmd)) {
        return RFS_BAD_ORIGIN;
    }
    if (packet[RFS_PACKET_CMD] != cmd) {
        return RFS_BAD_CMD;
    }
    if (rfs_load_le32_signed(packet + RFS_PACKET_FD) != rfs_expected_reply_fd(cmd, request_fd)) {
        return RFS_BAD_FD;
    }
    /* The status is a signed byte: 0xFF on the wire reads as -1. */
    const int8_t status = (int8_t)packet[RFS_PACKET_STATUS];
    if (status != RFS_STATUS_OK && status != RFS_STATUS_FAILED) {
        return RFS_BAD_STATUS;
    }
    return status == RFS_STATUS_OK ? RFS_OK : RFS_FAILED;
}
