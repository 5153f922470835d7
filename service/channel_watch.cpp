// SPDX-License-Identifier: MIT
#include "service/channel_watch.h"

#include <time.h>

#include <cerrno>

namespace {

struct channel_watch {
    channel_health health;
    timespec quiet_since; // the first read of nothing in the current run
    uint32_t pause_ms;    // the pause before the next wait while quiet
};

// Zero-initialised, which means CHANNEL_LIVE because that is the first enumerator; assigning {}
// therefore ends a quiet run and clears its pause.
channel_watch watch{};

int64_t elapsed_ms(const timespec& from, const timespec& to) {
    return (static_cast<int64_t>(to.tv_sec) - static_cast<int64_t>(from.tv_sec)) * 1000 +
           (static_cast<int64_t>(to.tv_nsec) - static_cast<int64_t>(from.tv_nsec)) / 1000000;
}

} // namespace

channel_health note_channel_read(ssize_t got, int error) {
    if (got > 0) {
        watch = {};
        return watch.health;
    }
    // Leaves the run as it was, neither ended nor begun. A result of 0 goes on below whatever
    // error holds.
    if (got < 0 && (error == EINTR || error == EAGAIN)) {
        return watch.health;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (watch.health == CHANNEL_LIVE) {
        watch.health = CHANNEL_QUIET;
        watch.quiet_since = now;
        watch.pause_ms = FIRST_QUIET_PAUSE_MS;
    } else if (elapsed_ms(watch.quiet_since, now) >= CHANNEL_LOST_MS) {
        watch.health = CHANNEL_LOST;
    }
    return watch.health;
}

channel_health channel_health_now() {
    return watch.health;
}

uint32_t quiet_pause_ms() {
    return watch.health == CHANNEL_QUIET ? watch.pause_ms : 0;
}

void pause_quiet_channel() {
    const uint32_t pause = quiet_pause_ms();
    if (pause == 0) {
        return;
    }
    timespec left{static_cast<time_t>(pause / 1000), static_cast<long>(pause % 1000) * 1000000L};
    // nanosleep stores the unslept time in left, so a signal resumes the pause instead of
    // restarting it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    lengthen_quiet_pause();
}

void lengthen_quiet_pause() {
    // From 10 the pauses run 20, 40 and so on to 640; 1280 is then cut to 1000.
    watch.pause_ms =
        watch.pause_ms * 2 > LONGEST_QUIET_PAUSE_MS ? LONGEST_QUIET_PAUSE_MS : watch.pause_ms * 2;
}

void reset_channel_watch() {
    watch = {};
}
