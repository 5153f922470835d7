/* SPDX-License-Identifier: MIT */
/* What one firmware image runs once the board is up: the check session
 * (session.c) or the bulk transfer (bulk.c). main.c calls it. */
#ifndef FIRMWARE_FIRMWARE_H
#define FIRMWARE_FIRMWARE_H

#include <stdint.h>

#include "client/rfs_client.h"

/* Returns the firmware's exit status: 0 when every check held. */
uint32_t firmware_run(struct rfs_client* client);

/* The byte at `offset` of every test file: all 256 values, none in step
 * with a packet's length. */
static inline uint8_t firmware_pattern_byte(uint32_t offset) {
    return (uint8_t)(offset * 131u + (offset >> 8));
}

#endif
