// SPDX-License-Identifier: MIT
#include "channel/log_output.h"

#include <cstdio>

namespace {

// Static storage, because stdout keeps using this array until stdio's last flush at exit.
char log_buffer[LOG_BUFFER_SIZE];

} // namespace

void hold_log_lines() {
    setvbuf(stdout, log_buffer, _IOFBF, sizeof log_buffer);
}

void write_out_log_lines() {
    fflush(stdout);
}
