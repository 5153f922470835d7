/* SPDX-License-Identifier: MIT */
/* The virt board's transport driven by the UART's receive interrupt: the
 * ns16550a raises it (through the PLIC, as external interrupt 10) when its
 * receive FIFO reaches the 14-byte trigger or holds fewer bytes for four
 * characters' time; the handler moves the bytes into the ring buffer, and
 * read takes from the ring, sleeping (wfi) while it is empty until a byte or
 * a timer wake-up 1 ms on. The transmit side stays polled
 * (uart_transmit.c). */
#include "firmware/uart.h"

#include "firmware/clock.h"
#include "firmware/receive_ring.h"
#include "firmware/riscv-virt/machine.h"
#include "firmware/riscv-virt/ns16550.h"

/* The PLIC: source 10 is the UART; hart 0's machine-mode context is 0. */
#define PLIC_BASE 0x0C000000u
#define UART_SOURCE 10u
#define PLIC_PRIORITY(source) (*(volatile uint32_t*)(PLIC_BASE + 4u * (source)))
#define PLIC_ENABLE (*(volatile uint32_t*)(PLIC_BASE + 0x2000u))
#define PLIC_THRESHOLD (*(volatile uint32_t*)(PLIC_BASE + 0x200000u))
#define PLIC_CLAIM (*(volatile uint32_t*)(PLIC_BASE + 0x200004u))

#define TICKS_PER_MS 10000u

void machine_interrupt(uint32_t code) {
    if (code == CAUSE_MACHINE_TIMER) {
        clock_wake_never(); /* the wake-up has woken the core */
        return;
    }
    if (code != CAUSE_MACHINE_EXTERNAL) {
        return;
    }
    const uint32_t source = PLIC_CLAIM;
    if (source == UART_SOURCE) {
        for (uint32_t taken = 0; taken < RECEIVE_BATCH && (UART_LSR & UART_LSR_DATA_READY) != 0;
             ++taken) {
            receive_ring_put(UART_RBR);
        }
    }
    /* Complete: the PLIC raises the source again while the UART still asks. */
    PLIC_CLAIM = source;
}

void uart_start(void) {
    ns16550_start();
    clock_wake_never();
    PLIC_PRIORITY(UART_SOURCE) = 1;
    PLIC_ENABLE = 1u << UART_SOURCE;
    PLIC_THRESHOLD = 0;
    UART_MCR = UART_MCR_OUT2;
    UART_IER = UART_IER_RECEIVED;
    CSR_SET(mie, MIE_MEIE | MIE_MTIE);
    CSR_SET(mstatus, MSTATUS_MIE);
}

int32_t uart_read(void* user, uint8_t* buffer, size_t room, uint32_t timeout_ms) {
    (void)user;
    const uint32_t start = clock_now_ms();
    for (;;) {
        /* Interrupts held off from the test to the wfi, which an interrupt
         * that comes meanwhile still ends (they are taken after it): the
         * ring's bytes and the timer's wake-up, 1 ms on, are never missed. */
        CSR_CLEAR(mstatus, MSTATUS_MIE);
        const bool empty = receive_ring_empty();
        const bool late = clock_now_ms() - start >= timeout_ms;
        if (empty && !late) {
            clock_wake_after(TICKS_PER_MS);
            __asm__ volatile("wfi");
        }
        CSR_SET(mstatus, MSTATUS_MIE);
        if (!empty) {
            return (int32_t)receive_ring_take(buffer, room);
        }
        if (late) {
            return 0;
        }
    }
}
