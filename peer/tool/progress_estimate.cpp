// SPDX-License-Identifier: MIT
#include "peer/tool/progress_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace peer_tool {
namespace {

// The rate is taken over the last WINDOW seconds, and only once the samples
// span MIN_SPAN: the first moments of a transfer say little of the rest.
constexpr double WINDOW = 5.0;
constexpr double MIN_SPAN = 1.0;
// The halves of the window may differ by this factor and still be steady.
constexpr double STEADY_RATIO = 1.5;
constexpr double LONGEST_ETA = 99 * 3600 + 59 * 60 + 59;
constexpr int BAR_WIDTH = 30;

double rate_between(double from_seconds, uint64_t from_done, double to_seconds, uint64_t to_done) {
    return (static_cast<double>(to_done) - static_cast<double>(from_done)) /
           (to_seconds - from_seconds);
}

} // namespace

void rate_window::add(double seconds, uint64_t done) {
    if (!samples_.empty() && seconds <= samples_.back().seconds) {
        return;
    }
    samples_.push_back({seconds, done});
    // Keep one sample at or before the window's start, so the window spans
    // all of it.
    while (samples_.size() > 2 && samples_[1].seconds <= seconds - WINDOW) {
        samples_.pop_front();
    }
}

std::optional<double> rate_window::steady_rate() const {
    if (samples_.size() < 3) {
        return std::nullopt;
    }
    const sample& first = samples_.front();
    const sample& last = samples_.back();
    if (last.seconds - first.seconds < MIN_SPAN || last.done < first.done) {
        return std::nullopt;
    }
    // The newest sample at or before the middle splits the window.
    const double middle = (first.seconds + last.seconds) / 2;
    size_t split = 1;
    while (split + 2 < samples_.size() && samples_[split + 1].seconds <= middle) {
        ++split;
    }
    const sample& mid = samples_[split];
    const double older = rate_between(first.seconds, first.done, mid.seconds, mid.done);
    const double newer = rate_between(mid.seconds, mid.done, last.seconds, last.done);
    if (older <= 0 || newer <= 0 || older > newer * STEADY_RATIO || newer > older * STEADY_RATIO) {
        return std::nullopt;
    }
    return rate_between(first.seconds, first.done, last.seconds, last.done);
}

std::optional<double> seconds_left(uint64_t done, uint64_t total, std::optional<double> rate) {
    if (total == 0 || done >= total || !rate || *rate <= 0) {
        return std::nullopt;
    }
    const double left = static_cast<double>(total - done) / *rate;
    if (left > LONGEST_ETA) {
        return std::nullopt;
    }
    return left;
}

std::string format_duration(double seconds) {
    const auto whole = static_cast<long long>(std::ceil(seconds < 0 ? 0 : seconds));
    char text[32];
    if (whole >= 3600) {
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                 whole % 60);
    } else {
        snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

std::string progress_text(const std::string& label, uint64_t done, uint64_t total,
                          double megabytes_per_second, std::optional<double> eta_seconds) {
    const double fraction =
        total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    const int filled = std::min(std::max(static_cast<int>(fraction * BAR_WIDTH), 0), BAR_WIDTH);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(BAR_WIDTH, '.');
    // Decimal megabytes, as in the rate and the closing summary.
    char figures[160];
    snprintf(figures, sizeof figures, " [%s] %3d%% %.1f/%.1f MB %.1f MB/s", bar.c_str(),
             static_cast<int>(fraction * 100), static_cast<double>(done) / 1e6,
             static_cast<double>(total) / 1e6, megabytes_per_second);
    std::string line = label + figures;
    if (eta_seconds) {
        line += " ETA " + format_duration(*eta_seconds);
    }
    return line;
}

} // namespace peer_tool
