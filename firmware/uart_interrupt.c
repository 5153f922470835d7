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

/* UART0 is interrupt 5 of the NVIC. */
#define NVIC_ISER0 (*(volatile uint32_t*)0xE000E100u)
#define UART0_IRQ 5u

/* More than one whole reply frame and its "OK": the client reads a reply
 * only after sending its request, so the ring holds at most one exchange's
 * bytes, and a stale reply of an earlier one. A power of two, so the
 * running counts index it across their wrap. */
#define RING_SIZE 2048u

/* The handler writes ring_head and reads ring_tail, read the other way
 * round; each is one aligned word, so a load sees it whole. ring_dropped
 * counts bytes that found the ring full (a debugger's figure). */
static volatile uint8_t ring[RING_SIZE];
static volatile uint32_t ring_head; /* bytes ever put in */
static volatile uint32_t ring_tail; /* bytes ever taken */
static volatile uint32_t ring_dropped;

/* At most this many bytes per interrupt, twice the FIFO's depth: a line that
 * never stops cannot hold the handler; the interrupt stays raised for the
 * rest. */
#define HANDLER_BATCH 32u

void uart0_interrupt_handler(void) {
    for (uint32_t taken = 0; taken < HANDLER_BATCH && (UART_FR & UART_FR_RXFE) == 0; ++taken) {
        const uint8_t byte = (uint8_t)(UART_DR & 0xFFu);
        const uint32_t head = ring_head;
        if (head - ring_tail < RING_SIZE) {
            ring[head % RING_SIZE] = byte;
            ring_head = head + 1u;
        } else {
            /* The client sees a broken frame and drains the line. */
            ring_dropped = ring_dropped + 1u;
        }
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
    while (ring_head == ring_tail) {
        if (clock_now_ms() - start >= timeout_ms) {
            return 0;
        }
        /* A byte that comes between the test and the wfi still wakes the
         * core at SysTick's next tick, 1 ms on. */
        __asm__ volatile("wfi");
    }
    const uint32_t head = ring_head;
    uint32_t tail = ring_tail;
    size_t got = 0;
    while (got < room && tail != head) {
        buffer[got++] = ring[tail % RING_SIZE];
        ++tail;
    }
    ring_tail = tail;
    return (int32_t)got;
}
