/* SPDX-License-Identifier: MIT */
/* The virt board's semihosting trap: the operation in a0 and its argument
 * (a value or a block's address) in a1, then the three-instruction sequence
 * "slli x0, x0, 0x1f; ebreak; srai x0, x0, 7", uncompressed and within one
 * page, that tells the debugger (QEMU) a call from a plain breakpoint; the
 * answer comes back in a0. */
#include "firmware/semihosting_call.h"

uint32_t semihosting_call(uint32_t operation, const void* argument) {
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
