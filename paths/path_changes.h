// SPDX-License-Identifier: MIT
// Path changes: remove, move, chdir and mkdir.
#pragma once

#include <cstdint>

void handle_remove(int8_t fdpos, const uint8_t* data, uint16_t length); // RFS_CMD_REMOVE (14)
void handle_move(int8_t fdpos, const uint8_t* data, uint16_t length);   // RFS_CMD_MOVE (15)
void handle_chdir(int8_t fdpos, const uint8_t* data, uint16_t length);  // RFS_CMD_CHDIR (18)
void handle_mkdir(int8_t fdpos, const uint8_t* data, uint16_t length);  // RFS_CMD_MKDIR (19)

// Chdir reads the new working directory with this limit, NUL included, so at
// most 128 characters; a longer one is answered as a failure.
constexpr uint16_t CHDIR_CWD_LIMIT = 129;
// Directories made by mkdir.
constexpr unsigned MKDIR_MODE = 0700;
