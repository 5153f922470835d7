/* SPDX-License-Identifier: MIT */
/* The virt board's machine mode as its interrupt-driven transport uses it:
 * the CSRs, the CLINT's timer compare for a wake-up, and the interrupt
 * causes the trap handler (startup.c) hands on. */
#ifndef FIRMWARE_RISCV_VIRT_MACHINE_H
#define FIRMWARE_RISCV_VIRT_MACHINE_H

#include <stdint.h>

/* The compiler's rv32imac predates the Zicsr name for the CSR instructions. */
#define CSR_SET(csr, bits)                                                                         \
    __asm__ volatile(".option push\n.option arch, +zicsr\ncsrs " #csr ", %0\n.option pop\n"        \
                     :                                                                             \
                     : "r"(bits))
#define CSR_CLEAR(csr, bits)                                                                       \
    __asm__ volatile(".option push\n.option arch, +zicsr\ncsrc " #csr ", %0\n.option pop\n"        \
                     :                                                                             \
                     : "r"(bits))
#define CSR_WRITE(csr, value)                                                                      \
    __asm__ volatile(".option push\n.option arch, +zicsr\ncsrw " #csr ", %0\n.option pop\n"        \
                     :                                                                             \
                     : "r"(value))
#define CSR_READ(csr, value)                                                                       \
    __asm__ volatile(".option push\n.option arch, +zicsr\ncsrr %0, " #csr "\n.option pop\n"        \
                     : "=r"(value))

#define MSTATUS_MIE (1u << 3)
#define MIE_MTIE (1u << 7)  /* the machine timer */
#define MIE_MEIE (1u << 11) /* external interrupts, through the PLIC */
#define CAUSE_INTERRUPT 0x80000000u
#define CAUSE_MACHINE_TIMER 7u
#define CAUSE_MACHINE_EXTERNAL 11u

/* The CLINT's mtime ticks (10 MHz), and its compare for hart 0: a timer
 * interrupt once mtime reaches it (clock.c). */
uint64_t clock_ticks(void);
void clock_wake_after(uint32_t ticks);
void clock_wake_never(void);

/* Called by the trap handler for every interrupt, with the cause's code;
 * the interrupt-driven transport defines it. */
void machine_interrupt(uint32_t code);

#endif
