/* SPDX-License-Identifier: MIT */
/* What both UART0 transports share: write, which waits for room in the
 * PL011's transmit FIFO byte by byte, and now_ms, the SysTick clock. */
#include "firmware/clock.h"
#include "firmware/pl011.h"
#include "firmware/uart.h"

int32_t uart_write(void* user, const uint8_t* bytes, size_t count) {
    (void)user;
    for (size_t i = 0; i < count; ++i) {
        while ((UART_FR & UART_FR_TXFF) != 0) {
        }
        UART_DR = bytes[i];
    }
    return (int32_t)count;
}

uint32_t uart_now_ms(void* user) {
    (void)user;
    return clock_now_ms();
}
