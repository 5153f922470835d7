/* SPDX-License-Identifier: MIT */
/* The transport: polled I/O on the virt board's ns16550a UART, with the
 * CLINT clock for the read's time-out; write and now_ms are
 * uart_transmit.c's. */
#include "firmware/uart.h"

#include "firmware/clock.h"
#include "firmware/riscv-virt/ns16550.h"

void uart_start(void) {
    ns16550_start();
}

/* Waits for the first byte until the time-out, then takes what the FIFO holds
 * and returns; the client feeds it to its parser and calls again. */
int32_t uart_read(void* user, uint8_t* buffer, size_t room, uint32_t timeout_ms) {
    (void)user;
    const uint32_t start = clock_now_ms();
    while ((UART_LSR & UART_LSR_DATA_READY) == 0) {
        if (clock_now_ms() - start >= timeout_ms) {
            return 0;
        }
    }
    size_t got = 0;
    while (got < room && (UART_LSR & UART_LSR_DATA_READY) != 0) {
        buffer[got++] = UART_RBR;
    }
    return (int32_t)got;
}
