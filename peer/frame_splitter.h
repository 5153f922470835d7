// SPDX-License-Identifier: MIT
// Where frames begin and end in a byte stream that a link may cut anywhere.
// The serve command (peer/tool/serve.cpp) hands the daemon each frame in one
// write, as the board's channel does, and names what crosses the channel in
// its trace; both need the stream cut into "OK"s, whole frames and the bytes
// that are neither. The layouts are protocol/'s; nothing here judges a
// frame's checksum or fields, the daemon does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "peer/frame_codec.h"

namespace peer {

enum class piece_kind : uint8_t {
    ack,        // "OK"
    frame,      // a start marker, a head whose mark and length can be a frame's, and all its bytes
    stray,      // bytes that start neither
    unfinished, // a frame's first bytes, given up on after the hold limit passed without more
};

struct stream_piece {
    piece_kind kind;
    bytes data;
};

class frame_splitter {
  public:
    using clock = std::chrono::steady_clock;

    // `acks`: the daemon's direction, where "OK" is an element of its own.
    // `hold_limit`: how long bytes of a frame's beginning wait for the next
    // byte before they are given up on and passed on as they are.
    frame_splitter(bool acks, std::chrono::milliseconds hold_limit);

    // Takes bytes as they arrive; returns the pieces complete now, in stream
    // order. Stray bytes come out at once (a run of them in one piece); the
    // beginning of a frame or of an "OK" is held until it completes.
    std::vector<stream_piece> feed(const uint8_t* data, size_t count, clock::time_point now);
    // What is held, as one unfinished piece, when the hold limit has passed
    // since its last byte came; nothing otherwise.
    std::vector<stream_piece> expire(clock::time_point now);
    // When expire() will next have something to give up, if anything is held.
    std::optional<clock::time_point> deadline() const;
    size_t held() const { return held_.size(); }
    // Forgets what is held (its writer has gone); returns how many bytes.
    size_t discard_held() {
        const size_t count = held_.size();
        held_.clear();
        return count;
    }

  private:
    void take(uint8_t byte, std::vector<stream_piece>& out);
    void emit_stray(std::vector<stream_piece>& out);

    bool acks_;
    std::chrono::milliseconds hold_limit_;
    bytes held_;  // from a start marker (or an 'O' that may begin "OK")
    bytes stray_; // the run of stray bytes of the current feed
    clock::time_point last_byte_{};
};

} // namespace peer
