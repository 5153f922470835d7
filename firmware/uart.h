/* SPDX-License-Identifier: MIT */
/* The client's transport on UART0, the board's PL011. */
#ifndef FIRMWARE_UART_H
#define FIRMWARE_UART_H

#include <stddef.h>
#include <stdint.h>

/* 115,200 baud, 8N1, FIFOs on. */
void uart_start(void);
/* The rfs_transport callbacks (client/rfs_client.h); `user` is unused. */
int32_t uart_write(void* user, const uint8_t* bytes, size_t count);
int32_t uart_read(void* user, uint8_t* buffer, size_t room, uint32_t timeout_ms);
uint32_t uart_now_ms(void* user);

#endif
