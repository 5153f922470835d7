// SPDX-License-Identifier: MIT
// The service's log on standard output. Left to stdio, a terminal takes each
// line as its own write (three a request, two of them before the reply) and
// a pipe or file holds lines back until 4 KiB collect, however long the
// service then waits. Held in a buffer of the service's own instead, the
// lines go out together when the buffer fills and whenever the service goes
// idle: once no request has come within LOG_IDLE_GRACE_US of the last,
// before a pause, between attempts to open the channel, and at exit. A peer
// in the middle of a transfer sends its next request well within the grace,
// so a transfer's lines cost a write per buffer, not per line; a reader that
// waits for a request's lines (the loop's line is the last) has them all
// once the service is idle. A service ended by a signal loses what the
// buffer holds: at most LOG_BUFFER_SIZE bytes of lines, and nothing while it
// waits.
#pragma once

#include <cstddef>

// What stdio held for a file or pipe before: every line of one request fits
// (two paths of 1500 bytes at most); stdio writes out a full buffer itself.
constexpr size_t LOG_BUFFER_SIZE = 4096;
// How long the main loop looks for the next request before it writes the
// held lines out and waits without limit.
constexpr long LOG_IDLE_GRACE_US = 1000;

// Gives standard output the service's buffer, fully buffered. Once, before
// the first line is printed.
void hold_log_lines();

// Writes out what the buffer holds, if anything (one write).
void write_out_log_lines();
