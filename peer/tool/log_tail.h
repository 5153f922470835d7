// SPDX-License-Identifier: MIT
// One of the daemon's output streams as the tool keeps it: its last lines
// only, so that a long session (a client may even write into the log through
// the protocol) costs no more memory than a short one. Positions count every
// byte since the session began, so a reader's place survives the cut.
#pragma once

#include <cstddef>
#include <string>

namespace peer_tool {

// What the tool and serve keep of each stream at most (and three quarters of
// it at least, once that much came): some 3,000 of the daemon's lines, far
// more than any one request prints.
constexpr size_t LOG_TAIL_BYTES = 256 * 1024;

class log_tail {
  public:
    explicit log_tail(size_t keep = LOG_TAIL_BYTES) : keep_(keep) {}

    // Appends what the daemon printed next; once more than `keep` bytes are
    // held, all but the last three quarters of `keep` go, up to a line start.
    void append(const std::string& bytes);

    // The position past the last byte, and that of the first one kept.
    size_t end() const { return dropped_ + text_.size(); }
    size_t dropped() const { return dropped_; }
    // The kept bytes from position `from` on; from the first kept byte when
    // `from` is gone.
    std::string since(size_t from) const;
    // The position of `needle` at or after `from` among the kept bytes, or
    // std::string::npos.
    size_t find(const std::string& needle, size_t from) const;
    const std::string& text() const { return text_; }

  private:
    size_t keep_;
    std::string text_;
    size_t dropped_ = 0; // bytes before text_
};

} // namespace peer_tool
