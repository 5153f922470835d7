/* SPDX-License-Identifier: MIT */
/* Milliseconds from the CLINT's mtime, the machine timer QEMU's virt board
 * counts at 10 MHz from the host's clock. A counter rather than an
 * interrupt: it runs whether or not the firmware looks, so no tick is lost
 * to a long semihosting call, and reading it is three loads. */
#include "firmware/clock.h"

#include "firmware/riscv-virt/machine.h"

#define MTIME_HZ 10000000u
#define CLINT_MTIME_LOW (*(volatile uint32_t*)0x0200BFF8u)
#define CLINT_MTIME_HIGH (*(volatile uint32_t*)0x0200BFFCu)
#define CLINT_MTIMECMP_LOW (*(volatile uint32_t*)0x02004000u)
#define CLINT_MTIMECMP_HIGH (*(volatile uint32_t*)0x02004004u)

uint64_t clock_ticks(void) {
    /* Two halves of a running 64-bit count: read the high half again until
     * it did not change under the low one. */
    uint32_t high;
    uint32_t low;
    do {
        high = CLINT_MTIME_HIGH;
        low = CLINT_MTIME_LOW;
    } while (CLINT_MTIME_HIGH != high);
    return ((uint64_t)high << 32) | low;
}

static uint64_t start_ticks;

void clock_start(void) {
    start_ticks = clock_ticks();
}

uint32_t clock_now_ms(void) {
    return (uint32_t)((clock_ticks() - start_ticks) / (MTIME_HZ / 1000u));
}

void clock_wake_after(uint32_t ticks) {
    const uint64_t at = clock_ticks() + ticks;
    /* The high half first behind an all-ones low one, so that no value in
     * between lies below the time wanted. */
    CLINT_MTIMECMP_LOW = 0xFFFFFFFFu;
    CLINT_MTIMECMP_HIGH = (uint32_t)(at >> 32);
    CLINT_MTIMECMP_LOW = (uint32_t)at;
}

void clock_wake_never(void) {
    CLINT_MTIMECMP_LOW = 0xFFFFFFFFu;
    CLINT_MTIMECMP_HIGH = 0xFFFFFFFFu;
}
