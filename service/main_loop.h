// SPDX-License-Identifier: MIT
// Start-up and the main loop: the channel, the preparation of the other
// rooms, and one pass of wait, read and assemble.
#pragma once

#include <cstdint>

#include "protocol/limits.h"

// The system's own line numbers in its two standard-error messages.
constexpr int SELECT_ERROR_LINE = 301;
constexpr int TIME_OUT_LINE = 306;

// Resets the service's records, then prepares the storage roots.
void prepare_service();

enum pass_result : uint8_t {
    PASS_READ,        // a read was handed to the assembler
    PASS_TIMED_OUT,   // 10 seconds without data; keep waiting
    PASS_WAIT_FAILED, // select() failed: the service must end
};

// One pass of the main loop on channel_fd: wait up to 10 seconds, read at
// most 1500 bytes into read_buffer, assemble, log the result code, and tell
// the channel watch what the read brought. The buffer is the caller's for the
// whole run and is never cleared between reads.
pass_result serve_pass(uint8_t (&read_buffer)[RFS_CHANNEL_READ_SIZE]);

// The whole life of the service; returns only when the channel cannot be
// opened (-1, exit status 255), at start or after it was lost. While reads
// bring nothing it pauses before each wait (channel_watch.h); once the
// channel is lost it releases what it held for the client, closes the
// channel and opens it again with the same attempts as at start.
int run_service();
