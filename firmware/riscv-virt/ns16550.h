/* SPDX-License-Identifier: MIT */
/* The virt board's UART, an ns16550a at 0x10000000 with byte-wide
 * registers: what its two transports (uart.c polled, uart_interrupt.c by
 * interrupt) and their shared transmit side (uart_transmit.c) use, and the
 * line's start. */
#ifndef FIRMWARE_RISCV_VIRT_NS16550_H
#define FIRMWARE_RISCV_VIRT_NS16550_H

#include <stdint.h>

#define UART0_BASE 0x10000000u
#define UART_REGISTER(offset) (*(volatile uint8_t*)(UART0_BASE + (offset)))
#define UART_RBR UART_REGISTER(0) /* receive buffer (read) */
#define UART_THR UART_REGISTER(0) /* transmit holding (write) */
#define UART_DLL UART_REGISTER(0) /* divisor latch, low (DLAB set) */
#define UART_IER UART_REGISTER(1)
#define UART_DLM UART_REGISTER(1) /* divisor latch, high (DLAB set) */
#define UART_FCR UART_REGISTER(2)
#define UART_LCR UART_REGISTER(3)
#define UART_MCR UART_REGISTER(4)
#define UART_LSR UART_REGISTER(5)

#define UART_LCR_8N1 0x03u
#define UART_LCR_DLAB 0x80u
#define UART_LSR_DATA_READY 0x01u
#define UART_LSR_THR_EMPTY 0x20u
/* FIFOs on and both cleared, the receive trigger at 14 bytes. QEMU takes
 * host bytes into the receive FIFO in batches up to the trigger level, one
 * batch per turn of its main loop: at the 1-byte trigger (0x07) the link
 * runs about twelve times slower. */
#define UART_FCR_FIFO_14 0xC7u

/* 115,200 baud from the 3.6864 MHz clock the board's device tree gives:
 * 3,686,400 / (16 * 115,200) = 2. QEMU does not pace the line by it; a real
 * board would. */
#define UART_DIVISOR 2u

#define UART_IER_RECEIVED 0x01u /* data (or a receive time-out) interrupt */
#define UART_MCR_OUT2 0x08u     /* the interrupt line's gate on a PC's wiring */

/* 115,200 baud, 8N1, FIFOs on at the 14-byte trigger, no interrupt. */
static inline void ns16550_start(void) {
    UART_IER = 0;
    UART_LCR = UART_LCR_DLAB;
    UART_DLL = UART_DIVISOR;
    UART_DLM = 0;
    UART_LCR = UART_LCR_8N1;
    UART_FCR = UART_FCR_FIFO_14;
}

#endif
