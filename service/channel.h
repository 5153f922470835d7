// SPDX-License-Identifier: MIT
// The channel to the peer: opened once at start and never closed.
#pragma once

constexpr int CHANNEL_OPEN_ATTEMPTS = 5;

// The descriptor every acknowledgement and reply is written to; -1 before
// the channel is open.
int channel_fd();
// Start-up, and the in-process tests and fuzzers that give the service a
// socket of their own for its channel.
void set_channel_fd(int fd);

// Opens the channel read-write with up to five attempts and pauses of 1 to 5
// seconds. Returns the descriptor, or -1 after the final message.
int open_channel(const char* path);
