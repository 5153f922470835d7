// SPDX-License-Identifier: MIT
// The figures remotefs-peer's progress bar shows, from samples of the
// transfer this file makes up: the time left beside the rate, shown only
// when the total is known and the rate has held steady, and how it reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "peer/tool/progress_estimate.h"

namespace {

using peer_tool::format_duration;
using peer_tool::progress_text;
using peer_tool::rate_window;
using peer_tool::seconds_left;

struct sample {
    double seconds;
    uint64_t done;
};

// Samples every 100 ms from `from` to `to` seconds at `rate` bytes per
// second, continuing from `done`.
std::vector<sample> steady(double from, double to, double rate, uint64_t done = 0) {
    std::vector<sample> samples;
    for (double at = from; at <= to + 1e-9; at += 0.1) {
        samples.push_back({at, done + static_cast<uint64_t>((at - from) * rate)});
    }
    return samples;
}

std::optional<double> rate_of(const std::vector<sample>& samples) {
    rate_window window;
    for (const sample& s : samples) {
        window.add(s.seconds, s.done);
    }
    return window.steady_rate();
}

std::vector<sample> joined(std::vector<sample> first, const std::vector<sample>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

TEST(ProgressEstimate, ASteadyRateIsFoundAndAnUnsteadyOneIsNot) {
    const std::vector<sample> one_mb_a_second = steady(0.1, 4.0, 1e6);
    // A link that stalls for a second after two good ones.
    const std::vector<sample> stalled =
        joined(steady(0.1, 2.0, 1e6), {{2.5, 1900000}, {3.0, 1900000}});
    // Twice as fast in the newer half of the window as in the older.
    const std::vector<sample> speeding = joined(steady(0.1, 2.0, 1e6), steady(2.1, 4.0, 2e6, 2e6));
    const struct {
        const char* name;
        std::vector<sample> samples;
        bool steady;
    } cases[] = {
        {"a second and more at one rate", one_mb_a_second, true},
        {"too early: half a second", steady(0.1, 0.5, 1e6), false},
        {"one sample", {{1.0, 1000}}, false},
        {"a stall", stalled, false},
        {"a rate that doubles", speeding, false},
        {"nothing moves", steady(0.1, 3.0, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<double> rate = rate_of(c.samples);
        EXPECT_EQ(rate.has_value(), c.steady);
        if (c.steady && rate) {
            EXPECT_NEAR(*rate, 1e6, 1e4);
        }
    }
}

// The window follows the recent rate: a link that slowed long ago and has
// held its new rate for the whole window is steady at the new rate.
TEST(ProgressEstimate, TheRateIsTheRecentOne) {
    const std::vector<sample> slowed = joined(steady(0.1, 3.0, 4e6), steady(3.1, 12.0, 1e6, 12e6));
    const std::optional<double> rate = rate_of(slowed);
    ASSERT_TRUE(rate.has_value());
    EXPECT_NEAR(*rate, 1e6, 1e4);
}

TEST(ProgressEstimate, TheTimeLeftNeedsATotalAndARate) {
    EXPECT_EQ(seconds_left(1000000, 5000000, 1e6), std::optional<double>(4.0));
    EXPECT_FALSE(seconds_left(1000, 0, 1e6).has_value()) << "no total";
    EXPECT_FALSE(seconds_left(5000000, 5000000, 1e6).has_value()) << "done";
    EXPECT_FALSE(seconds_left(1000, 5000000, std::nullopt).has_value()) << "no steady rate";
    EXPECT_FALSE(seconds_left(0, 1000000000000, 1.0).has_value()) << "beyond 99 hours";
}

TEST(ProgressEstimate, DurationsRead) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0:00"},     {0.2, "0:01"},     {7, "0:07"},       {59.5, "1:00"},       {754, "12:34"},
        {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {359999, "99:59:59"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
    }
}

TEST(ProgressEstimate, TheLineShowsTheEtaBesideTheRate) {
    EXPECT_EQ(progress_text("big.bin", 1500000, 5000000, 1.25, 2.8),
              "big.bin [#########.....................]  30% 1.5/5.0 MB 1.2 MB/s ETA 0:03");
    EXPECT_EQ(progress_text("big.bin", 1500000, 5000000, 1.25, std::nullopt),
              "big.bin [#########.....................]  30% 1.5/5.0 MB 1.2 MB/s");
    EXPECT_EQ(progress_text("empty", 0, 0, 0, std::nullopt),
              "empty [##############################] 100% 0.0/0.0 MB 0.0 MB/s");
}

} // namespace
