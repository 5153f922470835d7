// SPDX-License-Identifier: MIT
// A one-line progress bar on standard error, drawn only when that is a
// terminal, so batch transcripts and wrapping programs never see it. Beside
// the rate it shows the time left once the rate is steady.
#pragma once

#include <chrono>
#include <string>

#include "peer/tool/progress_estimate.h"
#include "peer/transfer.h"

namespace peer_tool {

class progress_bar {
  public:
    progress_bar(std::string label, bool enabled);
    ~progress_bar(); // erases the bar
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    void update(const peer::transfer_progress& progress);
    // Erases the bar, before a line that follows it.
    void finish();
    // For a tree: the file now under way.
    void set_label(std::string label) { label_ = std::move(label); }

  private:
    std::string label_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_draw_{};
    rate_window rates_; // for the time left
};

} // namespace peer_tool
