/* SPDX-License-Identifier: MIT */
/* Between the client's own files: the commands build their request data in
 * place in the frame buffer, after the drain that uses it as scratch. */
#ifndef RFS_INTERNAL_H
#define RFS_INTERNAL_H

#include "client/rfs_client.h"

/* Drops bytes left on the link; the frame buffer is scratch meanwhile. */
int rfs_begin_request(struct rfs_client* client);
/* Where a request's data goes: behind the frame head and packet header. */
uint8_t* rfs_request_data_area(struct rfs_client* client);
/* Sends the request whose data (length bytes) is in place, and takes the
 * reply as rfs_request does. */
int rfs_send_built(struct rfs_client* client, uint8_t cmd, int32_t fd, size_t length,
                   bool expect_reply);

/* Tells list path texts apart without keeping them: equal texts always hash
 * alike, so a collision can only cost one needless restart of a walk. */
uint32_t rfs_text_hash(const uint8_t* text, size_t length);

/* Marks a context rfs_init accepted: an uninitialised one is refused. */
#define RFS_READY 0x52465331u

#define rfs_copy(to, from, count) __builtin_memcpy((to), (from), (count))

#endif
