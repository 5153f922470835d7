// SPDX-License-Identifier: MIT
#include "peer/tool/progress_bar.h"

#include <cstdio>

namespace peer_tool {
namespace {

// Redraws one line on standard error as a transfer reports its progress. update() limits how often
// it draws and feeds rates_ for the time left; drawn_ tells finish(), which the destructor also
// calls, whether there is a line to erase.
constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};

} // namespace

progress_bar::progress_bar(std::string label, bool enabled)
    : label_(std::move(label)), enabled_(enabled), started_(std::chrono::steady_clock::now()) {}

progress_bar::~progress_bar() {
    finish();
}

void progress_bar::finish() {
    if (drawn_) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
        drawn_ = false;
    }
}

void progress_bar::update(const peer::transfer_progress& progress) {
    if (!enabled_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first draw and any at done >= total skip the wait, so the bar does not stop short of the
    // end.
    if (drawn_ && now - last_draw_ < REDRAW_INTERVAL && progress.done < progress.total) {
        return;
    }
    last_draw_ = now;
    drawn_ = true;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    // Only bytes since progress.start count: from 40 MB to 60 MB in 10 s is 2 MB/s, not 6.
    const double rate =
        seconds > 0 ? static_cast<double>(progress.done - progress.start) / seconds / 1e6 : 0;
    rates_.add(seconds, progress.done);
    const std::optional<double> eta =
        seconds_left(progress.done, progress.total, rates_.steady_rate());
    fprintf(stderr, "\r\033[K%s",
            progress_text(label_, progress.done, progress.total, rate, eta).c_str());
    fflush(stderr);
}

} // namespace peer_tool
