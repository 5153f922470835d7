/* SPDX-License-Identifier: MIT */
/* The incremental reply parser: feed it the bytes of one exchange ("OK",
 * then one reply frame) in whatever pieces the link delivers them, from a
 * loop or from an interrupt or DMA handler. It stores the frame in the
 * caller's buffer and never reads or writes outside it or the bytes given.
 * The blocking calls of rfs_client.h drive one; firmware with a scheduler of
 * its own can drive one itself and call rfs_check_reply when it completes. */
#ifndef RFS_PARSER_H
#define RFS_PARSER_H

#include "client/rfs_result.h"
#include "protocol/protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

enum rfs_parse_stage {
    RFS_STAGE_ACK = 0,  /* waiting for "OK" */
    RFS_STAGE_HEAD = 1, /* the frame head's four bytes */
    RFS_STAGE_BODY = 2, /* packet, checksum, end marker */
    RFS_STAGE_DONE = 3, /* a whole, checked frame is in */
    RFS_STAGE_FAILED = 4
};

struct rfs_parser {
    uint8_t* frame;      /* RFS_MAX_FRAME_SIZE bytes: the reply frame, head first */
    uint16_t stored;     /* frame bytes stored */
    uint16_t frame_size; /* the whole frame's size once the head is in */
    uint8_t stage;       /* enum rfs_parse_stage */
    uint8_t ack_seen;    /* bytes of "OK" seen */
    int8_t result;       /* the sticky result once DONE or FAILED */
};

/* Starts an exchange; frame must hold RFS_MAX_FRAME_SIZE bytes. */
void rfs_parser_begin(struct rfs_parser* parser, uint8_t* frame);
/* Takes count more bytes. Returns RFS_MORE until a whole frame is in, then
 * RFS_OK; an error as soon as a byte proves the exchange malformed
 * (RFS_BAD_ACK, RFS_BAD_FRAME, RFS_BAD_CHECKSUM, RFS_STRAY_BYTES for any byte
 * after the frame). Once it has returned anything but RFS_MORE it keeps that
 * result, except that more bytes after a whole frame are RFS_STRAY_BYTES.
 * The bytes may lie inside the frame buffer at or after the next store
 * position (a read straight into the buffer). */
int rfs_parser_feed(struct rfs_parser* parser, const uint8_t* bytes, size_t count);
/* Whether "OK" has come. */
bool rfs_parser_acknowledged(const struct rfs_parser* parser);

/* The packet of a whole frame (rfs_parser_feed returned RFS_OK). */
const uint8_t* rfs_parser_packet(const struct rfs_parser* parser);
uint16_t rfs_parser_packet_length(const struct rfs_parser* parser);

/* Checks a reply packet against the request it answers (cmd and the whole
 * fd field sent): kind, origin, cmd and fd echo, status. RFS_OK or RFS_FAILED
 * by the status, or the mismatch. */
int rfs_check_reply(const uint8_t* packet, uint16_t length, uint8_t cmd, int32_t request_fd);

#ifdef __cplusplus
}
#endif

#endif
