/* SPDX-License-Identifier: MIT */
/* The receive ring of the interrupt-driven transports (uart_interrupt.c on
 * the Cortex-M3, riscv-virt/uart_interrupt.c): the UART's interrupt handler
 * puts each byte in, the transport's read takes them out. */
#ifndef FIRMWARE_RECEIVE_RING_H
#define FIRMWARE_RECEIVE_RING_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* From the interrupt handler only. A byte that finds the ring full is
 * dropped and counted: the client sees a broken frame and puts the link
 * back in step. */
void receive_ring_put(uint8_t byte);
bool receive_ring_empty(void);
/* Up to room bytes out of the ring; how many. */
size_t receive_ring_take(uint8_t* buffer, size_t room);

/* At most this many bytes per interrupt: a line that never stops cannot hold
 * the handler; the interrupt stays raised for the rest. */
#define RECEIVE_BATCH 32u

#endif
