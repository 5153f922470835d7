// SPDX-License-Identifier: MIT
// Watches the channel for a peer that is gone. When the peer processor
// restarts or its end hangs up, the channel stays readable and every read
// returns at once with nothing (0 bytes, or an error): without a pause the
// loop would spin and log without end. Such reads still reach the assembler
// as before; this only decides how long to pause before the next wait and
// when the channel counts as lost and must be opened again. A live peer never
// reads as nothing, so nothing here changes what it sees.
#pragma once

#include <sys/types.h>

#include <cstdint>

// The pause after the first read of nothing, doubled after each further one
// up to the longest; any read that brings bytes starts over.
constexpr uint32_t FIRST_QUIET_PAUSE_MS = 10;
constexpr uint32_t LONGEST_QUIET_PAUSE_MS = 1000;
// Reads of nothing for this long, with no byte between, and the channel is lost.
constexpr uint32_t CHANNEL_LOST_MS = 3000;
// A channel opened again after it was lost that brings nothing either (a
// device that opens at once but is dead) is lost again at its first read of
// nothing, after a pause that goes on doubling from open to open up to this:
// a dead channel costs two lines a minute, and a peer that comes back is
// read within a minute. A byte starts over.
constexpr uint32_t LONGEST_LOST_PAUSE_MS = 60000;

enum channel_health : uint8_t {
    CHANNEL_LIVE,  // the last read brought bytes (or was only interrupted)
    CHANNEL_QUIET, // reads of nothing: pause before the next wait
    CHANNEL_LOST,  // reads of nothing for CHANNEL_LOST_MS: open it again
};

// Called with every read's result and errno; EINTR and EAGAIN are neither
// nothing nor bytes. Returns the channel's health after it. The first form
// reads the monotonic clock; the second takes its milliseconds.
channel_health note_channel_read(ssize_t got, int error);
channel_health note_channel_read_at(ssize_t got, int error, int64_t now_ms);
// The health the last read left, and the pause that goes with it: before the
// next wait while quiet, before opening the channel again once lost (0 the
// first time), 0 while live.
channel_health channel_health_now();
uint32_t quiet_pause_ms();
// Sleeps for quiet_pause_ms(), then lengthens it for the next time.
void pause_quiet_channel();
// Doubles the pause, up to LONGEST_QUIET_PAUSE_MS, or up to
// LONGEST_LOST_PAUSE_MS once the channel was lost with no byte since.
void lengthen_quiet_pause();
// The lost channel was opened again: the watch starts a new run of reads but
// remembers, until a byte comes, that the channel was lost, and the pause.
void note_channel_reopened();
// Back to a live channel that was never lost: at start.
void reset_channel_watch();
