/* SPDX-License-Identifier: MIT */
/* What both of the virt board's transports share: write, which waits for
 * the transmit holding register byte by byte, and now_ms, the CLINT clock. */
#include "firmware/clock.h"
#include "firmware/riscv-virt/ns16550.h"
#include "firmware/uart.h"

int32_t uart_write(void* user, const uint8_t* bytes, size_t count) {
    (void)user;
    for (size_t i = 0; i < count; ++i) {
        while ((UART_LSR & UART_LSR_THR_EMPTY) == 0) {
        }
        UART_THR = bytes[i];
    }
    return (int32_t)count;
}

uint32_t uart_now_ms(void* user) {
    (void)user;
    return clock_now_ms();
}
