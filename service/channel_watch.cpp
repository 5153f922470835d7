// SPDX-License-Identifier: MIT
#include "service/channel_watch.h"

#include <time.h>

#include <cerrno>

namespace {

struct channel_watch {
    channel_health health;
    int64_t quiet_since_ms; // the first read of nothing in the current run
    uint32_t pause_ms;      // the pause before the next wait while quiet
    bool lost_unheard;      // lost, and no byte since
};

// Zero-initialised, which means CHANNEL_LIVE because that is the first enumerator; assigning {}
// therefore ends a quiet run and clears its pause.
channel_watch watch{};

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_nsec) / 1000000;
}

} // namespace

channel_health note_channel_read(ssize_t got, int error) {
    return note_channel_read_at(got, error, monotonic_ms());
}

channel_health note_channel_read_at(ssize_t got, int error, int64_t now_ms) {
    if (got > 0) {
        watch = {};
        return watch.health;
    }
    if (got < 0 && (error == EINTR || error == EAGAIN)) {
        return watch.health;
    }
    if (watch.health == CHANNEL_LIVE && !watch.lost_unheard) {
        watch.health = CHANNEL_QUIET;
        watch.quiet_since_ms = now_ms;
        watch.pause_ms = FIRST_QUIET_PAUSE_MS;
        return watch.health;
    }
    // Opened again after a loss and still nothing: lost again at once (after
    // the pause); otherwise after CHANNEL_LOST_MS of nothing.
    if (watch.lost_unheard || now_ms - watch.quiet_since_ms >= CHANNEL_LOST_MS) {
        watch.health = CHANNEL_LOST;
    }
    return watch.health;
}

channel_health channel_health_now() {
    return watch.health;
}

uint32_t quiet_pause_ms() {
    switch (watch.health) {
    case CHANNEL_QUIET:
        return watch.pause_ms;
    case CHANNEL_LOST:
        return watch.lost_unheard ? watch.pause_ms : 0; // the first loss reopens at once
    default:
        return 0;
    }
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
    const uint32_t longest = watch.lost_unheard ? LONGEST_LOST_PAUSE_MS : LONGEST_QUIET_PAUSE_MS;
    watch.pause_ms = watch.pause_ms > longest / 2 ? longest : watch.pause_ms * 2;
}

void note_channel_reopened() {
    const bool first_loss = !watch.lost_unheard;
    watch.health = CHANNEL_LIVE;
    watch.lost_unheard = true;
    if (first_loss) {
        lengthen_quiet_pause(); // on from the last pause of the first run
    }
}

void reset_channel_watch() {
    watch = {};
}
