/* SPDX-License-Identifier: MIT */
/* Reset and traps on QEMU's riscv32 virt board in machine mode: the entry
 * sets the stack pointer and jumps to a reset handler that sets up the C
 * run-time (.data in place, .bss zeroed) before main; a trap is an interrupt
 * or a fault. */
#include <stdint.h>

#include "firmware/startup.h"

#include "firmware/riscv-virt/machine.h"
#include "firmware/semihosting.h"

/* From the linker script. */
extern uint32_t data_start[], data_end[], data_load[], bss_start[], bss_end[];
/* The stack pointer starts at stack_top (the linker script's). */

int main(void);

void reset_entry(void);
_Noreturn void reset_handler(void);
void trap_handler(void);

/* The image's entry: no stack yet, so no C before the stack pointer is set. */
__attribute__((naked, section(".text.reset_entry"))) void reset_entry(void) {
    __asm__ volatile("la sp, stack_top\n"
                     "j reset_handler\n");
}

static uint32_t* stack_pointer(void) {
    uint32_t* sp;
    __asm__ volatile("mv %0, sp" : "=r"(sp));
    return sp;
}

void reset_handler(void) {
    /* Every trap comes to trap_handler. */
    CSR_WRITE(mtvec, trap_handler);
    const uint32_t* from = data_load;
    for (uint32_t* to = data_start; to < data_end && from != to;) {
        *to++ = *from++;
    }
    for (uint32_t* to = bss_start; to < bss_end;) {
        *to++ = 0;
    }
    /* Below the reset handler's own frame, with room for the calls it makes. */
    stack_paint(stack_pointer() - 16);
    semihosting_exit((uint32_t)main());
}

/* Interrupts go to the interrupt-driven transport; any other trap is a
 * defect of the firmware: say so and end the run with a status of its own,
 * so a test never waits for its time limit. mtvec's direct mode needs the
 * handler at a multiple of 4. An image without that transport enables no
 * interrupt. */
__attribute__((weak)) void machine_interrupt(uint32_t code) {
    (void)code;
}

__attribute__((interrupt("machine"), aligned(4))) void trap_handler(void) {
    uint32_t cause;
    CSR_READ(mcause, cause);
    if ((cause & CAUSE_INTERRUPT) != 0) {
        machine_interrupt(cause & ~CAUSE_INTERRUPT);
        return;
    }
    semihosting_print("firmware: trap (an exception in machine mode)\n");
    semihosting_exit(3);
}
