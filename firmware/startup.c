/* SPDX-License-Identifier: MIT */
/* Reset and faults on a bare Cortex-M3: the vector table, a reset handler
 * that sets up the C run-time (.data copied from flash, .bss zeroed) before
 * main, and one handler for every fault. */
#include <stdint.h>

#include "firmware/startup.h"

#include "firmware/clock.h"
#include "firmware/semihosting.h"

/* From the linker script. */
extern uint32_t data_start[], data_end[], data_load[], bss_start[], bss_end[];
extern uint32_t stack_top[];

int main(void);

_Noreturn void reset_handler(void);
void fault_handler(void);

static uint32_t* stack_pointer(void) {
    uint32_t* sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    return sp;
}

void reset_handler(void) {
    const uint32_t* from = data_load;
    for (uint32_t* to = data_start; to < data_end;) {
        *to++ = *from++;
    }
    for (uint32_t* to = bss_start; to < bss_end;) {
        *to++ = 0;
    }
    /* Below the reset handler's own frame, with room for the calls it makes. */
    stack_paint(stack_pointer() - 16);
    semihosting_exit((uint32_t)main());
}

/* A fault is a defect of the firmware: say so and end the run with a status
 * of its own, so a test never waits for its time limit. */
void fault_handler(void) {
    semihosting_print("firmware: fault (hard fault, memory, bus or usage fault)\n");
    semihosting_exit(3);
}

/* UART0's interrupt, which only the interrupt-driven transport
 * (uart_interrupt.c) enables and handles; in an image without it, the
 * interrupt is never enabled and would be a fault. */
void uart0_interrupt_handler(void) __attribute__((weak, alias("fault_handler")));

typedef void (*vector)(void);

/* Entry 0 is the initial stack pointer, then the exceptions 1 to 15 and the
 * interrupts up to UART0's (interrupt 5), the last the firmware enables. */
__attribute__((section(".vectors"), used)) static const vector vector_table[16 + 6] = {
    (vector)(uintptr_t)stack_top,
    (vector)reset_handler,
    fault_handler, /* NMI */
    fault_handler, /* hard fault */
    fault_handler, /* memory management */
    fault_handler, /* bus fault */
    fault_handler, /* usage fault */
    0,
    0,
    0,
    0,
    fault_handler, /* SVCall: never made */
    fault_handler, /* debug monitor */
    0,
    fault_handler, /* PendSV: never made */
    clock_tick_handler,
    fault_handler, /* interrupt 0: GPIO port A */
    fault_handler, /* 1: GPIO port B */
    fault_handler, /* 2: GPIO port C */
    fault_handler, /* 3: GPIO port D */
    fault_handler, /* 4: GPIO port E */
    uart0_interrupt_handler,
};
