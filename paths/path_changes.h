// SPDX-License-Identifier: MIT
// Path changes: remove, move, chdir and mkdir.
#pragma once

#include <cstdint>

#include "channel/request.h"
#include "protocol/limits.h"

void handle_remove(const request_view& request); // RFS_CMD_REMOVE (14)
void handle_move(const request_view& request);   // RFS_CMD_MOVE (15)
void handle_chdir(const request_view& request);  // RFS_CMD_CHDIR (18)
void handle_mkdir(const request_view& request);  // RFS_CMD_MKDIR (19)

// Chdir reads the new working directory with this limit, NUL included: the
// answer's bound less the '/' appended, so at most RFS_PATH_ARG_MAX (128)
// characters; a longer one is answered as a failure.
constexpr uint16_t CHDIR_CWD_LIMIT = RFS_CHDIR_REPLY_MAX - 1;
static_assert(CHDIR_CWD_LIMIT == RFS_PATH_ARG_MAX + 1, "the longest path and its NUL");
// Directories made by mkdir.
constexpr unsigned MKDIR_MODE = 0700;
