/* SPDX-License-Identifier: MIT */
/* SysTick at 1 kHz, its exception counting milliseconds. An interrupt rather
 * than a polled counter: the count stays right however long the firmware
 * goes without looking (a semihosting call, a long compare), and a read is
 * one load.
 *
 * SysTick runs from the processor clock. The firmware leaves the board's
 * clock configuration as it comes out of reset; QEMU's lm3s6965evb then runs
 * at 12.5 MHz (its 200 MHz PLL divided by the reset SYSDIV of 16), and
 * QEMU's SysTick follows the host's clock at that rate, so a millisecond here
 * is a millisecond of the host's time. */
#include "firmware/clock.h"

#define PROCESSOR_CLOCK_HZ 12500000u

/* SysTick, part of the Cortex-M3 itself (the system control space). */
#define SYST_CSR (*(volatile uint32_t*)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t*)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t*)0xE000E018u)
#define SYST_CSR_ENABLE (1u << 0)
#define SYST_CSR_TICKINT (1u << 1)
#define SYST_CSR_CLKSOURCE_PROCESSOR (1u << 2)

/* Written by the exception only; a 32-bit load reads it whole. */
static volatile uint32_t milliseconds;

void clock_start(void) {
    SYST_RVR = PROCESSOR_CLOCK_HZ / 1000u - 1u;
    SYST_CVR = 0;
    SYST_CSR = SYST_CSR_ENABLE | SYST_CSR_TICKINT | SYST_CSR_CLKSOURCE_PROCESSOR;
}

uint32_t clock_now_ms(void) {
    return milliseconds;
}

void clock_tick_handler(void) {
    milliseconds = milliseconds + 1u;
}
