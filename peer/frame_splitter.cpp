// SPDX-License-Identifier: MIT
#include "peer/frame_splitter.h"

#include "protocol/protocol.h"

namespace peer {
namespace {

// A head the service could take for a frame's: the second start marker in
// place and a packet length it accepts at all. Anything else cannot begin a
// frame, and holding it would only delay bytes the daemon rejects anyway.
bool head_can_start_frame(const bytes& head) {
    return head[RFS_FRAME_HEAD_MARK] == RFS_FRAME_START &&
           rfs_frame_declared_length(head.data()) <= RFS_MAX_PACKET_SIZE;
}

} // namespace

frame_splitter::frame_splitter(bool acks, std::chrono::milliseconds hold_limit)
    : acks_(acks), hold_limit_(hold_limit) {}

void frame_splitter::emit_stray(std::vector<stream_piece>& out) {
    if (stray_.empty()) {
        return;
    }
    // A start marker that began nothing joins the stray bytes around it.
    if (!out.empty() && out.back().kind == piece_kind::stray) {
        out.back().data.insert(out.back().data.end(), stray_.begin(), stray_.end());
    } else {
        out.push_back({piece_kind::stray, std::move(stray_)});
    }
    stray_.clear();
}

void frame_splitter::take(uint8_t byte, std::vector<stream_piece>& out) {
    if (held_.empty()) {
        if (byte == RFS_FRAME_START || (acks_ && byte == static_cast<uint8_t>(RFS_FRAME_ACK[0]))) {
            emit_stray(out);
            held_.push_back(byte);
        } else {
            stray_.push_back(byte);
        }
        return;
    }
    held_.push_back(byte);
    bool begins_element = true;
    if (held_[0] != RFS_FRAME_START) {
        begins_element = held_.back() == static_cast<uint8_t>(RFS_FRAME_ACK[held_.size() - 1]);
        if (begins_element && held_.size() == RFS_FRAME_ACK_SIZE) {
            out.push_back({piece_kind::ack, std::move(held_)});
            held_.clear();
            return;
        }
    } else if (held_.size() == RFS_FRAME_HEAD_SIZE) {
        begins_element = head_can_start_frame(held_);
    }
    if (!begins_element) {
        // The first held byte began nothing; what followed it may still
        // begin something (a stray start marker before a real frame).
        const bytes rest(held_.begin() + 1, held_.end());
        stray_.push_back(held_[0]);
        held_.clear();
        for (const uint8_t next : rest) {
            take(next, out);
        }
        return;
    }
    if (held_[0] == RFS_FRAME_START && held_.size() >= RFS_FRAME_HEAD_SIZE &&
        held_.size() ==
            static_cast<size_t>(rfs_frame_declared_length(held_.data())) + RFS_FRAME_OVERHEAD) {
        out.push_back({piece_kind::frame, std::move(held_)});
        held_.clear();
    }
}

std::vector<stream_piece> frame_splitter::feed(const uint8_t* data, size_t count,
                                               clock::time_point now) {
    std::vector<stream_piece> out;
    for (size_t i = 0; i < count; ++i) {
        take(data[i], out);
    }
    emit_stray(out);
    if (count > 0) {
        last_byte_ = now;
    }
    return out;
}

std::vector<stream_piece> frame_splitter::expire(clock::time_point now) {
    std::vector<stream_piece> out;
    if (!held_.empty() && now - last_byte_ >= hold_limit_) {
        out.push_back({piece_kind::unfinished, std::move(held_)});
        held_.clear();
    }
    return out;
}

std::optional<frame_splitter::clock::time_point> frame_splitter::deadline() const {
    if (held_.empty()) {
        return std::nullopt;
    }
    return last_byte_ + hold_limit_;
}

} // namespace peer
