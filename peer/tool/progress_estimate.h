// SPDX-License-Identifier: MIT
// What the progress bar shows, as pure functions of the transfer's figures
// and the times they were taken at (the bar passes its clock in): the line
// itself, and the time left once the rate has held steady long enough to
// say anything about it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace peer_tool {

// The recent rate of a transfer, from samples of (seconds since its start,
// bytes done) taken as the bar is drawn.
class rate_window {
  public:
    void add(double seconds, uint64_t done);
    // Bytes per second over the last few seconds; nullopt until the samples
    // span long enough, and while the older and the newer half of them
    // disagree by more than half again (a stall, a burst, a slowing link).
    std::optional<double> steady_rate() const;

  private:
    struct sample {
        double seconds;
        uint64_t done;
    };
    std::deque<sample> samples_;
};

// Seconds left for the bytes from done to total at `rate`: nullopt when the
// total is unknown (0) or reached, without a steady rate, or beyond 99 hours.
std::optional<double> seconds_left(uint64_t done, uint64_t total, std::optional<double> rate);

// 7 -> "0:07", 754 -> "12:34", 3723 -> "1:02:03", rounded up to the second.
std::string format_duration(double seconds);

// The bar's line: "label [#########.....................]  30% 1.5/5.0 MB
// 1.2 MB/s ETA 0:03"; the ETA only when eta_seconds holds one.
std::string progress_text(const std::string& label, uint64_t done, uint64_t total,
                          double megabytes_per_second, std::optional<double> eta_seconds);

} // namespace peer_tool
