/* SPDX-License-Identifier: MIT */
/* What the start-up code tells the firmware. */
#ifndef FIRMWARE_STARTUP_H
#define FIRMWARE_STARTUP_H

#include <stdint.h>

/* The most stack the firmware has used since reset, in bytes: the reset
 * handler paints the free SRAM, and this finds the deepest word overwritten. */
uint32_t startup_stack_used(void);

#endif
