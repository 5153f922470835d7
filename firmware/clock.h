/* SPDX-License-Identifier: MIT */
/* Milliseconds since start-up, counted by the board's timer (SysTick on the
 * Cortex-M3, the CLINT's mtime on the virt board): the time base of the
 * UART's read time-out and of the client's clock. */
#ifndef FIRMWARE_CLOCK_H
#define FIRMWARE_CLOCK_H

#include <stdint.h>

void clock_start(void);
/* Milliseconds since clock_start, wrapping at 2^32. */
uint32_t clock_now_ms(void);
/* The SysTick exception, in the vector table (the Cortex-M3 only). */
void clock_tick_handler(void);

#endif
