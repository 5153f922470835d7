// SPDX-License-Identifier: MIT
#include "peer/tool/progress_bar.h"

#include <cstdio>

namespace peer_tool {
namespace {

constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};
constexpr int BAR_WIDTH = 30;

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
    if (drawn_ && now - last_draw_ < REDRAW_INTERVAL && progress.done < progress.total) {
        return;
    }
    last_draw_ = now;
    drawn_ = true;
    const double fraction = progress.total > 0 ? static_cast<double>(progress.done) /
                                                     static_cast<double>(progress.total)
                                               : 1.0;
    const int filled = static_cast<int>(fraction * BAR_WIDTH);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(BAR_WIDTH, '.');
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double rate =
        seconds > 0 ? static_cast<double>(progress.done - progress.start) / seconds / 1e6 : 0;
    // Decimal megabytes, as in the rate and the closing summary.
    fprintf(stderr, "\r\033[K%s [%s] %3d%% %.1f/%.1f MB %.1f MB/s", label_.c_str(), bar.c_str(),
            static_cast<int>(fraction * 100), static_cast<double>(progress.done) / 1e6,
            static_cast<double>(progress.total) / 1e6, rate);
    fflush(stderr);
}

} // namespace peer_tool
