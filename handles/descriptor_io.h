// SPDX-License-Identifier: MIT
// The descriptor commands on a file the client opened: read, write, lseek,
// fsize, ftrunc and flush. Each acts only on a descriptor that open obtained
// for the client; any other number is answered as a descriptor that is not open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/records.h"
#include "protocol/requests.h"

void handle_read(int32_t fd, const uint8_t* data, uint16_t length);   // RFS_CMD_READ (2)
void handle_write(int32_t fd, const uint8_t* data, uint16_t length);  // RFS_CMD_WRITE (3)
void handle_lseek(int32_t fd, const uint8_t* data, uint16_t length);  // RFS_CMD_LSEEK (4)
void handle_fsize(int32_t fd);                                        // RFS_CMD_FSIZE (5)
void handle_ftrunc(int32_t fd, const uint8_t* data, uint16_t length); // RFS_CMD_FTRUNC (6)
void handle_flush(int32_t fd);                                        // RFS_CMD_FLUSH (7)
