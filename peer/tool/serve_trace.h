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
    // A line of the daemon's standard output ("log") or error ("err").
    void log_line(const char* stream, const std::string& line);
    // What serve itself has to say: ready, a card inserted, the end.
    void note(const std::string& text);

  private:
    void entry(const std::string& tag, const std::string& text, const peer::bytes* data);

    std::function<void(const std::string&)> print_;
    FILE* file_;
    std::chrono::milliseconds hold_limit_;
};

// "HH:MM:SS.mmm", local time.
std::string time_stamp();

} // namespace peer_tool
