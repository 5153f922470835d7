// SPDX-License-Identifier: MIT
// The tool's side of the keeper's record stream: the daemon's pid, its
// standard output and error as they come, and its exit status last.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "sandbox/unique_fd.h"

namespace sandbox {

class keeper_reports {
  public:
    // Takes the read end of the record pipe and makes it non-blocking.
    void attach(unique_fd records);

    // Takes in every record sent so far, without waiting.
    void take();
    // Waits for more records until the deadline; false when none can come
    // (time-out, or the keeper has gone).
    bool await(std::chrono::steady_clock::time_point deadline);
    // Waits until `text` (out or err) holds `needle` at or after `from`;
    // returns the offset just past it, or npos on time-out or once the
    // daemon has ended without writing it.
    size_t wait_for(const std::string& text, const std::string& needle, size_t from,
                    std::chrono::milliseconds limit);

    pid_t daemon = -1;
    bool daemon_ended = false;
    int daemon_status = 0;           // as waitpid() gave it
    bool root_bound_reached = false; // the session took its bound of a --root DIR
    std::string out, err;

  private:
    void parse();

    unique_fd records_;
    std::string inbox_; // record bytes not yet parsed
    bool keeper_gone_ = false;
};

} // namespace sandbox
