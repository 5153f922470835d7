/* SPDX-License-Identifier: MIT */
/* UART0 of the lm3s6965evb, a PL011 at 0x4000C000: the registers and bits
 * the two transports (uart.c polled, uart_interrupt.c by interrupt) and
 * their shared transmit side (uart_transmit.c) use, and the line's start. */
#ifndef FIRMWARE_PL011_H
#define FIRMWARE_PL011_H

#include <stdint.h>

#define UART0_BASE 0x4000C000u
#define UART_REGISTER(offset) (*(volatile uint32_t*)(UART0_BASE + (offset)))
#define UART_DR UART_REGISTER(0x000)
#define UART_FR UART_REGISTER(0x018)
#define UART_IBRD UART_REGISTER(0x024)
#define UART_FBRD UART_REGISTER(0x028)
#define UART_LCRH UART_REGISTER(0x02C)
#define UART_CR UART_REGISTER(0x030)
#define UART_IFLS UART_REGISTER(0x034)
#define UART_IMSC UART_REGISTER(0x038)
#define UART_ICR UART_REGISTER(0x044)

#define UART_FR_RXFE (1u << 4) /* receive FIFO empty */
#define UART_FR_TXFF (1u << 5) /* transmit FIFO full */
#define UART_LCRH_FEN (1u << 4)
#define UART_LCRH_WLEN_8 (3u << 5)
#define UART_CR_UARTEN (1u << 0)
#define UART_CR_TXE (1u << 8)
#define UART_CR_RXE (1u << 9)
#define UART_INT_RX (1u << 4) /* the receive FIFO reached its trigger level */
#define UART_INT_RT (1u << 6) /* bytes wait in the receive FIFO and the line went quiet */

/* 12.5 MHz / (16 * 115,200) = 6.78: 6 and 0.78 * 64 = 50. QEMU does not pace
 * the line by it; a real board would. */
#define UART_BAUD_INTEGER 6u
#define UART_BAUD_FRACTION 50u

/* 115,200 baud, 8N1, FIFOs on, receive and transmit enabled. */
static inline void pl011_start(void) {
    UART_CR = 0;
    UART_IBRD = UART_BAUD_INTEGER;
    UART_FBRD = UART_BAUD_FRACTION;
    UART_LCRH = UART_LCRH_WLEN_8 | UART_LCRH_FEN;
    UART_CR = UART_CR_UARTEN | UART_CR_TXE | UART_CR_RXE;
}

#endif
