/* SPDX-License-Identifier: MIT */
/* The semihosting calls the firmware makes, on either board: the operations
 * of the Arm convention, made by the board's trap (semihosting_call.h). */
#include "firmware/semihosting.h"

#include "firmware/semihosting_call.h"

enum {
    SYS_WRITE0 = 0x04,
    SYS_EXIT_EXTENDED = 0x20,
    SYS_ELAPSED = 0x30,
    SYS_TICKFREQ = 0x31,
    /* The reason of an orderly end; SYS_EXIT_EXTENDED carries a status with it. */
    ADP_STOPPED_APPLICATION_EXIT = 0x20026
};

void semihosting_print(const char* text) {
    (void)semihosting_call(SYS_WRITE0, text);
}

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
