/* SPDX-License-Identifier: MIT */
/* The Cortex-M3's semihosting trap: "bkpt 0xab" with the operation in r0 and
 * its argument (a value or a block's address) in r1; the answer comes back
 * in r0. */
#include "firmware/semihosting_call.h"

uint32_t semihosting_call(uint32_t operation, const void* argument) {
    register uint32_t r0 __asm__("r0") = operation;
    register const void* r1 __asm__("r1") = argument;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}
