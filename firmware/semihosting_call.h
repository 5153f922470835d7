/* SPDX-License-Identifier: MIT */
/* One semihosting call, made the board's way (semihosting_call.c on the
 * Cortex-M3, riscv-virt/semihosting_call.c on the virt board); the
 * operations are semihosting.c's. */
#ifndef FIRMWARE_SEMIHOSTING_CALL_H
#define FIRMWARE_SEMIHOSTING_CALL_H

#include <stdint.h>

/* The operation's answer. */
uint32_t semihosting_call(uint32_t operation, const void* argument);

#endif
