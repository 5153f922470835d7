// SPDX-License-Identifier: MIT
// The descriptor commands on a file the client opened: read, write, lseek,
// fsize, ftrunc and flush. Each acts only on a descriptor that open obtained
// for the client; any other number is answered as a descriptor that is not open.
#pragma once

#include "channel/request.h"

void handle_read(const request_view& request);   // RFS_CMD_READ (2)
void handle_write(const request_view& request);  // RFS_CMD_WRITE (3)
void handle_lseek(const request_view& request);  // RFS_CMD_LSEEK (4)
void handle_fsize(const request_view& request);  // RFS_CMD_FSIZE (5)
void handle_ftrunc(const request_view& request); // RFS_CMD_FTRUNC (6)
void handle_flush(const request_view& request);  // RFS_CMD_FLUSH (7)
