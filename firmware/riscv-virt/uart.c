/* SPDX-License-Identifier: MIT */
/* The transport: polled I/O on the virt board's ns16550a UART at 0x10000000
 * (byte-wide registers), with the CLINT clock for the read's time-out. */
#include "firmware/uart.h"

#include "firmware/clock.h"

#define UART0_BASE 0x10000000u
#define UART_REGISTER(offset) (*(volatile uint8_t*)(UART0_BASE + (offset)))
#define UART_RBR UART_REGISTER(0) /* receive buffer (read) */
#define UART_THR UART_REGISTER(0) /* transmit holding (write) */
#define UART_DLL UART_REGISTER(0) /* divisor latch, low (DLAB set) */
#define UART_IER UART_REGISTER(1)
#define UART_DLM UART_REGISTER(1) /* divisor latch, high (DLAB set) */
#define UART_FCR UART_REGISTER(2)
#define UART_LCR UART_REGISTER(3)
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

void uart_start(void) {
    UART_IER = 0;
    UART_LCR = UART_LCR_DLAB;
    UART_DLL = UART_DIVISOR;
    UART_DLM = 0;
    UART_LCR = UART_LCR_8N1;
    UART_FCR = UART_FCR_FIFO_14;
}

int32_t uart_write(void* user, const uint8_t* bytes, size_t count) {
    (void)user;
    for (size_t i = 0; i < count; ++i) {
        while ((UART_LSR & UART_LSR_THR_EMPTY) == 0) {
        }
        UART_THR = bytes[i];
    }
    return (int32_t)count;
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

uint32_t uart_now_ms(void* user) {
    (void)user;
    return clock_now_ms();
}
