// SPDX-License-Identifier: MIT
// The channel to the peer: opened at start, and again whenever the main loop
// finds it lost (the peer gone for good: see channel_watch.h).
#pragma once

constexpr int CHANNEL_OPEN_ATTEMPTS = 5;

// The descriptor every acknowledgement and reply is written to; -1 before
// the channel is open.
int channel_fd();
// Start-up, and the in-process tests and fuzzers that give the service a
// socket of their own for its channel.
void set_channel_fd(int fd);

// Closes the channel descriptor, if any; channel_fd() is -1 after it.
void close_channel();

// A terminal as the channel (a UART, a USB serial gadget, an RPMsg tty) is
// left cooked by the kernel: echo, line editing, CR/LF translation, signal
// and flow-control characters would eat and change the protocol's bytes.
// Puts it in raw mode (8 bits, VMIN 1, VTIME 0), its speed untouched; any
// other descriptor is left alone.
void make_terminal_raw(int fd);

// Opens the channel read-write with up to five attempts and pauses of 1 to 5
// seconds, and makes it raw when it is a terminal. Returns the descriptor, or
// -1 after the final message.
int open_channel(const char* path);
