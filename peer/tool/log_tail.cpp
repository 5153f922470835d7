// SPDX-License-Identifier: MIT
#include "peer/tool/log_tail.h"

namespace peer_tool {

void log_tail::append(const std::string& bytes) {
    text_ += bytes;
    if (text_.size() <= keep_) {
        return;
    }
    // Down to three quarters of the bound, so that each cut moves many
    // appends' worth of bytes, not one; at the first line start among those
    // (past the '\r' of the daemon's "\n\r"), unless they hold no line feed.
    size_t cut = text_.size() - (keep_ - keep_ / 4);
    const size_t feed = text_.find('\n', cut - 1);
    cut = feed == std::string::npos ? cut : feed + 1;
    while (cut < text_.size() && text_[cut] == '\r') {
        ++cut;
    }
    text_.erase(0, cut);
    dropped_ += cut;
}

std::string log_tail::since(size_t from) const {
    const size_t at = from <= dropped_ ? 0 : from - dropped_;
    return at < text_.size() ? text_.substr(at) : std::string();
}

size_t log_tail::find(const std::string& needle, size_t from) const {
    const size_t at = text_.find(needle, from <= dropped_ ? 0 : from - dropped_);
    return at == std::string::npos ? at : at + dropped_;
}

} // namespace peer_tool
