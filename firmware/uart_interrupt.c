/* SPDX-License-Identifier: MIT */
/* The transport driven by UART0's receive interrupt: the handler moves each
 * byte from the PL011's FIFO into a ring buffer as it comes, and read takes
 * from the ring, sleeping (wfi) while it is empty until a byte or SysTick's
 * next tick wakes the core. A port of this kind keeps bytes that arrive
 * while the firmware does something else, however small the FIFO; the
 * transmit side stays polled (uart_transmit.c). */
#include "firmware/uart.h"

#include "firmware/clock.h"
#include "firmware/pl011.h"
#include "firmware/receive_ring.h"

/* UART0 is interrupt 5 of the NVIC. */
#define NVIC_ISER0 (*(volatile uint32_t*)0xE000E100u)
#define UART0_IRQ 5u

void uart0_interrupt_handler(void) {
    for (uint32_t taken = 0; taken < RECEIVE_BATCH && (UART_FR & UART_FR_RXFE) == 0; ++taken) {
        receive_ring_put((uint8_t)(UART_DR & 0xFFu));
    }
    /* The receive interrupt ends by itself once the FIFO is below its
     * trigger level, and stays raised while it is not (so the batch limit
     * loses nothing); clearing it here would drop a raise for bytes that
     * came during the loop. The time-out interrupt needs the clear. */
    UART_ICR = UART_INT_RT;
}

void uart_start(void) {
    pl011_start();
    UART_IFLS = 0; /* receive interrupt at 1/8 full; RT covers fewer bytes */
    UART_IMSC = UART_INT_RX | UART_INT_RT;
    NVIC_ISER0 = 1u << UART0_IRQ;
}

int32_t uart_read(void* user, uint8_t* buffer, size_t room, uint32_t timeout_ms) {
    (void)user;
    const uint32_t start = clock_now_ms();
    while (receive_ring_empty()) {
        if (clock_now_ms() - start >= timeout_ms) {
            return 0;
        }
        /* A byte that comes between the test and the wfi still wakes the
         * core at SysTick's next tick, 1 ms on. */
        __asm__ volatile("wfi");
    }
    return (int32_t)receive_ring_take(buffer, room);
}
