/* SPDX-License-Identifier: MIT */
/* The transport: polled I/O on UART0 (a PL011 at 0x4000C000), with the
 * SysTick clock for the read's time-out. */
#include "firmware/uart.h"

#include "firmware/clock.h"

#define UART0_BASE 0x4000C000u
#define UART_REGISTER(offset) (*(volatile uint32_t*)(UART0_BASE + (offset)))
#define UART_DR UART_REGISTER(0x000)
#define UART_FR UART_REGISTER(0x018)
#define UART_IBRD UART_REGISTER(0x024)
#define UART_FBRD UART_REGISTER(0x028)
#define UART_LCRH UART_REGISTER(0x02C)
#define UART_CR UART_REGISTER(0x030)

#define UART_FR_RXFE (1u << 4) /* receive FIFO empty */
#define UART_FR_TXFF (1u << 5) /* transmit FIFO full */
#define UART_LCRH_FEN (1u << 4)
#define UART_LCRH_WLEN_8 (3u << 5)
#define UART_CR_UARTEN (1u << 0)
#define UART_CR_TXE (1u << 8)
#define UART_CR_RXE (1u << 9)

/* 12.5 MHz / (16 * 115,200) = 6.78: 6 and 0.78 * 64 = 50. QEMU does not pace
 * the line by it; a real board would. */
#define UART_BAUD_INTEGER 6u
#define UART_BAUD_FRACTION 50u

void uart_start(void) {
    UART_CR = 0;
    UART_IBRD = UART_BAUD_INTEGER;
    UART_FBRD = UART_BAUD_FRACTION;
    UART_LCRH = UART_LCRH_WLEN_8 | UART_LCRH_FEN;
    UART_CR = UART_CR_UARTEN | UART_CR_TXE | UART_CR_RXE;
}

int32_t uart_write(void* user, const uint8_t* bytes, size_t count) {
    (void)user;
    for (size_t i = 0; i < count; ++i) {
        while ((UART_FR & UART_FR_TXFF) != 0) {
        }
        UART_DR = bytes[i];
    }
    return (int32_t)count;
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

uint32_t uart_now_ms(void* user) {
    (void)user;
    return clock_now_ms();
}
