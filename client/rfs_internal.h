/* SPDX-License-Identifier: MIT */
/* Between the client's own files: the commands build their request data in
 * place in the frame buffer, after the fence (when one is due) that uses it. */
#ifndef RFS_INTERNAL_H
#define RFS_INTERNAL_H

#include "client/rfs_client.h"

/* Marks a context rfs_init accepted: an uninitialised one is refused. (A
 * pattern Thumb-2 compares with an immediate.) */
#define RFS_READY 0x5A5A5A5Au

/* Refuses a context rfs_init did not accept, takes the lock, and notes
 * whether the link is out of step (the exchange then fences first); the
 * frame buffer is scratch. */
int rfs_begin_request(struct rfs_client* client);
/* Where a request's data goes: behind the frame head and packet header. */
uint8_t* rfs_request_data_area(struct rfs_client* client);
/* Starts the exchange of the request whose data (length bytes, at most
 * RFS_MAX_PACKET_DATA) is in place: RFS_MORE. */
int rfs_start_built(struct rfs_client* client, uint8_t cmd, int32_t fd, size_t length,
                    bool expect_reply);
/* Ends a request refused before it started: its result, kept for rfs_poll. */
int rfs_refuse(struct rfs_client* client, int result);
/* Runs an exchange still in progress (RFS_MORE) to its end; any other
 * result is returned as it is. */
int rfs_settle(struct rfs_client* client, int result);

/* The blocking call of a command of one path: its builder, then the
 * decoder of its reply's shape into out (NULL for none). */
int rfs_path_call(struct rfs_client* client, uint8_t cmd, const char* path, void* out);

/* Tells list path texts apart without keeping them: equal texts always hash
 * alike, so a collision can only cost one needless restart of a walk. The
 * text ends at its NUL or after length bytes, as the service reads it. */
uint32_t rfs_text_hash(const uint8_t* text, size_t length);

/* The fence as it goes out (answer false: its frame), or "OK" and the
 * service's answer to it (RFS_FRAME_ACK_SIZE + 14 bytes). */
void rfs_fence_bytes(const struct rfs_client* client, uint8_t* out, bool answer);

void rfs_copy(void* to, const void* from, size_t count);

/* now_ms, or 0 when the port has no clock. */
uint32_t rfs_now(const struct rfs_client* client);

#endif
