// SPDX-License-Identifier: MIT
// Directory listing: one entry per RFS_CMD_LIST request through the one cursor.
#pragma once

#include <dirent.h>
#include <sys/time.h>

#include <cstdint>

#include "channel/request.h"
#include "paths/path_rules.h"
#include "protocol/limits.h"
#include "protocol/records.h"

// The one walk of the whole process.
struct list_cursor {
    DIR* stream;                     // the walk in progress, or none
    timeval last_step;               // wall clock just before the stream was last read
    char path[RFS_PATH_BUFFER_SIZE]; // the request text the walk was started for
};
// The one cursor, owned by listing.cpp.
const list_cursor& list_cursor_state();
// Moves the last step's time: for the tests and fuzzers of the idle rule.
void set_list_last_step(const timeval& when);

void handle_list(const request_view& request); // RFS_CMD_LIST (16)

// Milliseconds from last to now, signed 64-bit, the microsecond part divided
// with truncation toward zero: 10.500000 s to 11.499999 s gives 1000. A clock
// set back gives a negative value.
int64_t elapsed_ms(const timeval& last, const timeval& now);

// Closes any walk and returns the cursor to its start state.
void reset_list_cursor();
