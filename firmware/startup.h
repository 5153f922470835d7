/* SPDX-License-Identifier: MIT */
/* What the start-up code tells the firmware. */
#ifndef FIRMWARE_STARTUP_H
#define FIRMWARE_STARTUP_H

#include <stdint.h>

/* Paints the free RAM from the lowest word the stack may reach up to
 * `below` (stack.c): the reset handler's first act after .data and .bss. */
void stack_paint(uint32_t* below);
/* The most stack the firmware has used since reset, in bytes: the deepest
 * painted word overwritten. */
uint32_t startup_stack_used(void);

#endif
