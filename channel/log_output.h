// SPDX-License-Identifier: MIT
// The service's log on standard output. Left to stdio, a terminal takes each
// line as its own write (three a request, two of them before the reply) and
// a pipe or file holds lines back in 4 KiB batches, so a journal shows them
// late and a killed service loses them. Held in a buffer of its own instead,
// the lines go out together whenever the service is about to wait: for the
// channel (after each reply), in a pause, between attempts to open the
// channel, before sync(), and at exit. A reader then has every line of a
// request once the service waits again, for one write. A service ended by a
// signal loses the lines of the request it was serving, no more.
#pragma once

#include <cstddef>

// Large enough for every line of one request (two paths of 1500 bytes at
// most); stdio writes out a fuller buffer on its own.
constexpr size_t LOG_BUFFER_SIZE = 8192;

// Gives standard output the service's buffer, fully buffered. Once, before
// the first line is printed.
void hold_log_lines();

// Writes out what the buffer holds, if anything (one write).
void write_out_log_lines();
