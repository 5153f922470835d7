// SPDX-License-Identifier: MIT
#include "peer/tool/serve_trace.h"

#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "peer/describe.h"
#include "peer/hex.h"
#include "protocol/protocol.h"

namespace peer_tool {
namespace {

// Hex lines of a frame: as many bytes as a terminal line holds comfortably.
constexpr size_t HEX_BYTES_PER_LINE = 32;
// The decoded text starts here on every line, so hex lines line up below it.
constexpr size_t TEXT_COLUMN = 16;

// The share of the trace one client's stray bytes may fill with their hex
// and text: every byte in full up to this many, then only counts.
constexpr size_t STRAY_BYTES_SHOWN = 16 * 1024;
// summarize_unshown compares against the time of the last summary plus this gap; new_client passes
// over the gap so that the old client's counts are not held back.
constexpr std::chrono::seconds UNSHOWN_SUMMARY_EVERY{1};

std::string count_text(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string hex2(uint8_t value) {
    return peer::format_hex(&value, 1);
}

// The packet's summary, and what the frame around it gets wrong, if anything;
// the daemon's own answer (or silence) follows in the trace.
std::string frame_text(const peer::bytes& frame) {
    // The packet length comes from the frame's size alone. The frame must hold at least
    // RFS_FRAME_OVERHEAD bytes, because this unsigned subtraction would wrap on a shorter one.
    const size_t length = frame.size() - RFS_FRAME_OVERHEAD;
    const peer::bytes packet(frame.begin() + RFS_FRAME_HEAD_SIZE,
                             frame.begin() + static_cast<long>(RFS_FRAME_HEAD_SIZE + length));
    std::string text = peer::summarize_packet(packet);
    const uint8_t sum = rfs_checksum8(packet.data(), static_cast<uint16_t>(length));
    // The checksum byte sits directly behind the packet. It and the end marker are tested
    // separately, so one frame can carry both remarks.
    const uint8_t checksum = frame[RFS_FRAME_HEAD_SIZE + length];
    if (checksum != sum) {
        text += " [checksum " + hex2(checksum) + ", the packet sums to " + hex2(sum) + "]";
    }
    if (frame.back() != RFS_FRAME_END) {
        text += " [end marker " + hex2(frame.back()) + ", not " + hex2(RFS_FRAME_END) + "]";
    }
    return text;
}

} // namespace

std::string time_stamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    // The division cuts the microseconds off rather than rounding them: 45999 prints as .045, so
    // the field never reaches 1000.
    snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<long>(now.tv_usec / 1000));
    return text;
}

serve_trace::serve_trace(std::function<void(const std::string&)> print, FILE* file,
                         std::chrono::milliseconds hold_limit)
    : print_(std::move(print)), file_(file), hold_limit_(hold_limit) {}

// Every line of the trace goes out through here, built once as a single string so that the
// terminal and the file get identical text. With neither sink, it returns before formatting
// anything.
void serve_trace::entry(const std::string& tag, const std::string& text, const peer::bytes* data) {
    if (!print_ && file_ == nullptr) {
        return;
    }
    std::string head = time_stamp() + " " + tag;
    // At least one blank follows the tag, even when it reaches past the column. The stamp takes 12
    // characters, so "->" ends at 15 and is padded to 16, while "serve" ends at 18 and its text
    // starts at 19.
    head.resize(std::max(head.size() + 1, TEXT_COLUMN), ' ');
    std::string lines = head + text + "\n";
    if (data != nullptr) {
        // 70 bytes give lines of 32, 32 and 6. Empty data gives no hex line, so the address of an
        // element is taken only when one exists.
        for (size_t at = 0; at < data->size(); at += HEX_BYTES_PER_LINE) {
            const size_t count = std::min(HEX_BYTES_PER_LINE, data->size() - at);
            lines += std::string(TEXT_COLUMN, ' ') + peer::format_hex(&(*data)[at], count) + "\n";
        }
    }
    if (print_) {
        print_(lines);
    }
    if (file_ != nullptr) {
        fputs(lines.c_str(), file_);
        // Flushing after each entry lets the file be followed live and keeps finished entries out
        // of the stdio buffer if the process dies.
        fflush(file_);
    }
}

void serve_trace::piece(trace_direction direction, const peer::stream_piece& piece) {
    const std::string tag = direction == trace_direction::to_daemon ? "->" : "<-";
    const size_t count = piece.data.size();
    switch (piece.kind) {
    case peer::piece_kind::ack:
        entry(tag, "OK", &piece.data);
        break;
    case peer::piece_kind::frame:
        entry(tag, frame_text(piece.data), &piece.data);
        break;
    case peer::piece_kind::stray:
        // within_share also does the counting, so it must be called exactly once for a piece,
        // before its entry. Unfinished frames draw on the same share as stray bytes; acks and
        // complete frames do not.
        if (!within_share(direction, count)) {
            break;
        }
        entry(tag,
              count_text(count, "stray byte", "stray bytes") + ", not a frame " +
                  peer::quote_bytes(piece.data, 32),
              &piece.data);
        break;
    case peer::piece_kind::unfinished:
        if (!within_share(direction, count)) {
            break;
        }
        entry(tag,
              count_text(count, "byte", "bytes") +
                  " of a frame that did not complete (nothing "
                  "more for " +
                  std::to_string(hold_limit_.count()) + " ms)",
              &piece.data);
        break;
    }
}

void serve_trace::log_line(const char* stream, const std::string& line) {
    entry(stream, peer::escape_text(line), nullptr);
}

void serve_trace::note(const std::string& text) {
    entry("serve", peer::escape_text(text), nullptr);
}

void serve_trace::new_client() {
    // This comes before the resets so that the previous client's leftover counts are printed ahead
    // of anything from the new one. The call clears the unshown counters itself, and prints
    // nothing if they are empty.
    summarize_unshown(true);
    stray_shown_ = 0;
    share_filled_ = false;
}

bool serve_trace::within_share(trace_direction direction, size_t count) {
    if (direction != trace_direction::to_daemon) {
        return true;
    }
    // A piece is shown whole or not at all, and a withheld one leaves stray_shown_ as it was. With
    // 16000 of the 16384 bytes used, a piece of 500 is only counted, but a later one of 300 still
    // fits.
    if (stray_shown_ + count > STRAY_BYTES_SHOWN) {
        unshown_stray(direction, count);
        return false;
    }
    stray_shown_ += count;
    return true;
}

void serve_trace::unshown_stray(trace_direction direction, size_t count) {
    // The notice appears once per client, since only new_client lowers the flag. Starting the
    // clock here keeps the first count line from following right behind the notice.
    if (!share_filled_) {
        share_filled_ = true;
        entry(direction == trace_direction::to_daemon ? "->" : "<-",
              "the client's stray bytes have filled their share of the trace (" +
                  count_text(STRAY_BYTES_SHOWN, "byte", "bytes") +
                  "): from here on they are counted, once a second",
              nullptr);
        last_summary_ = std::chrono::steady_clock::now();
    }
    stray_unshown_ += count;
    ++stray_unshown_pieces_;
    // Unforced, this mostly just leaves the counts to grow. What remains after the last piece
    // waits for another call to summarize_unshown.
    summarize_unshown();
}

void serve_trace::summarize_unshown(bool now_anyway) {
    // The steady clock keeps the gap right when the wall clock is set forward or back.
    const auto now = std::chrono::steady_clock::now();
    if (stray_unshown_pieces_ == 0 ||
        (!now_anyway && now < last_summary_ + UNSHOWN_SUMMARY_EVERY)) {
        return;
    }
    entry("->",
          count_text(stray_unshown_, "stray byte", "stray bytes") + " in " +
              count_text(stray_unshown_pieces_, "piece", "pieces") + ", not shown",
          nullptr);
    stray_unshown_pieces_ = 0;
    stray_unshown_ = 0;
    // The time moves only when a line was printed, so calls that return early do not push the next
    // summary further off.
    last_summary_ = now;
}

} // namespace peer_tool
