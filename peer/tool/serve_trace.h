// SPDX-License-Identifier: MIT
// The live trace of serve: every piece of what crosses the channel, both
// ways, as hex and decoded, and the daemon's log lines, each entry with the
// wall-clock time it was seen. docs/host-emulation.md shows the format.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "peer/frame_splitter.h"

namespace peer_tool {

enum class trace_direction { to_daemon, to_client };

class serve_trace {
  public:
    // `print` takes every finished line for the terminal (nullptr with
    // --quiet); `file` (may be nullptr) gets the same lines.
    serve_trace(std::function<void(const std::string&)> print, FILE* file,
                std::chrono::milliseconds hold_limit);

    void piece(trace_direction direction, const peer::stream_piece& piece);
    // A line of the daemon's standard output ("log") or error ("err"),
    // its control bytes escaped.
    void log_line(const char* stream, const std::string& line);
    // What serve itself has to say: ready, a card inserted, the end. Control
    // bytes are escaped.
    void note(const std::string& text);
    // A new client: its stray bytes get a share of the trace of their own.
    void new_client();
    // What the client's stray bytes beyond their share came to since the
    // last summary, if a second has passed (or `now_anyway`).
    void summarize_unshown(bool now_anyway = false);

  private:
    void entry(const std::string& tag, const std::string& text, const peer::bytes* data);
    // True when the client's bytes that are no frame may be shown in full
    // (the daemon's always may); otherwise counts them for the summary.
    bool within_share(trace_direction direction, size_t count);
    void unshown_stray(trace_direction direction, size_t count);

    std::function<void(const std::string&)> print_;
    FILE* file_;
    std::chrono::milliseconds hold_limit_;
    // The client's bytes that are no frame are shown in full up to a share;
    // beyond it they are counted and summed up once a second, so a client's
    // garbage cannot grow the trace by more than a bounded amount.
    size_t stray_shown_ = 0;
    size_t stray_unshown_ = 0;
    size_t stray_unshown_pieces_ = 0;
    bool share_filled_ = false;
    std::chrono::steady_clock::time_point last_summary_{};
};

// "HH:MM:SS.mmm", local time.
std::string time_stamp();

} // namespace peer_tool
