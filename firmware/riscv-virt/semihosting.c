/* SPDX-License-Identifier: MIT */
/* The semihosting calls the firmware makes, on RISC-V: the operation
 * in a0 and its argument (a value or a block's address) in a1, then the
 * three-instruction sequence "slli x0, x0, 0x1f; ebreak; srai x0, x0, 7",
 * uncompressed and within one page, that tells the debugger (QEMU) a call
 * from a plain breakpoint; the answer comes back in a0. The operations are
 * those of the Arm convention. */
#include "firmware/semihosting.h"

enum {
    SYS_WRITE0 = 0x04,
    SYS_EXIT_EXTENDED = 0x20,
    SYS_ELAPSED = 0x30,
    SYS_TICKFREQ = 0x31,
    /* The reason of an orderly end; SYS_EXIT_EXTENDED carries a status with it. */
    ADP_STOPPED_APPLICATION_EXIT = 0x20026
};

static uint32_t semihosting_call(uint32_t operation, const void* argument) {
    register uint32_t a0 __asm__("a0") = operation;
    register const void* a1 __asm__("a1") = argument;
    __asm__ volatile(".option push\n"
                     ".option norvc\n"
                     ".balign 16\n"
                     "slli x0, x0, 0x1f\n"
                     "ebreak\n"
                     "srai x0, x0, 7\n"
                     ".option pop\n"
                     : "+r"(a0)
                     : "r"(a1)
                     : "memory");
    return a0;
}

void semihosting_print(const char* text) { (void)semihosting_call(SYS_WRITE0, text); }

uint32_t semihosting_host_ms(void) {
    /* SYS_ELAPSED fills two words, the low one first, with ticks of
     * SYS_TICKFREQ a second since the emulation started. (SYS_CLOCK would
     * be the emulator's processor time, which falls behind while the core
     * sleeps or the host is busy.) */
    uint32_t ticks[2] = {0, 0};
    (void)semihosting_call(SYS_ELAPSED, ticks);
    const uint32_t per_second = semihosting_call(SYS_TICKFREQ, 0);
    const uint64_t count = ((uint64_t)ticks[1] << 32) | ticks[0];
    return per_second < 1000u ? 0u : (uint32_t)(count / (per_second / 1000u));
}

void semihosting_exit(uint32_t status) {
    const uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, status};
    (void)semihosting_call(SYS_EXIT_EXTENDED, block);
    for (;;) {
        /* Not under a debugger that takes the call: stay here. */
    }
}
