// SPDX-License-Identifier: MIT
// Open and close: the two commands that give the client its descriptors and
// take them back.
#pragma once

#include <cstdint>

#include "protocol/records.h"
#include "protocol/requests.h"

// RFS_CMD_OPEN (10). Data: path, ',', flags u32, ',', mode u32, located from the end.
// Always answers status -1; the 4 data bytes say whether a file was opened.
void handle_open(int8_t fdpos, const uint8_t* data, uint16_t length);
// RFS_CMD_CLOSE (1): fsync() then one close(), on a descriptor of the client only.
void handle_close(int32_t fd);
