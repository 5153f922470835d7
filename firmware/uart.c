/* SPDX-License-Identifier: MIT */
/* The transport: polled I/O on UART0 (a PL011 at 0x4000C000), with the
 * SysTick clock for the read's time-out; write and now_ms are
 * uart_transmit.c's. */
#include "firmware/uart.h"

#include "firmware/clock.h"
#include "firmware/pl011.h"

void uart_start(void) {
    pl011_start();
}

/* Waits for the first byte until the time-out, then takes what the FIFO holds
 * and returns; the client feeds it to its parser and calls again. */
int32_t uart_read(void* user, uint8_t* buffer, size_t room, uint32_t timeout_ms) {
    (void)user;
    const uint32_t start = clock_now_ms();
    while ((UART_FR & UART_FR_RXFE) != 0) {
        if (clock_now_ms() - start >= timeout_ms) {
            return 0;
        }
    }
    size_t got = 0;
    while (got < room && (UART_FR & UART_FR_RXFE) == 0) {
        /* The data register's bits 8 to 11 are the byte's error flags. */
        buffer[got++] = (uint8_t)(UART_DR & 0xFFu);
    }
    return (int32_t)got;
}
