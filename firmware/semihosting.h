/* SPDX-License-Identifier: MIT */
/* Semihosting: the firmware's text goes to QEMU's standard output and its
 * exit status becomes QEMU's (-semihosting-config enable=on,target=native). */
#ifndef FIRMWARE_SEMIHOSTING_H
#define FIRMWARE_SEMIHOSTING_H

#include <stdint.h>

/* Prints a NUL-terminated text as it is. */
void semihosting_print(const char* text);
/* Milliseconds of the host's time since QEMU started (0 when the host
 * gives no tick rate). */
uint32_t semihosting_host_ms(void);
/* Ends the emulation; QEMU exits with `status`. */
_Noreturn void semihosting_exit(uint32_t status);

#endif
