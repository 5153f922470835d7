// SPDX-License-Identifier: MIT
// Small helpers for end-to-end tests: starting the daemon under test in a
// throw-away root, raw bytes on its channel, and looking at the tree it sees.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "sandbox/daemon_session.h"

namespace e2e {

using namespace std::chrono_literals;
using byte_string = std::vector<uint8_t>;

// The daemon built with the tests, or REMOTEFS_DAEMON (a cross-built one,
// say), run through REMOTEFS_DAEMON_WRAPPER when set, split at blanks
// (e.g. "qemu-aarch64 -L /usr/aarch64-linux-gnu").
inline sandbox::session_options daemon_options() {
    sandbox::session_options options;
    const char* daemon = std::getenv("REMOTEFS_DAEMON");
    options.daemon_path = daemon != nullptr && *daemon != '\0' ? daemon : REMOTEFS_DAEMON_PATH;
    if (const char* wrapper = std::getenv("REMOTEFS_DAEMON_WRAPPER")) {
        std::istringstream words(wrapper);
        for (std::string word; words >> word;) {
            options.wrapper.push_back(word);
        }
    }
    return options;
}

// "F5 00 09 F5 ..." to bytes; blanks are ignored.
inline byte_string hex_bytes(const std::string& text) {
    byte_string out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    if (digits.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits: " + text);
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string hex_text(const byte_string& bytes) {
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0xF];
    }
    return out;
}

// Log text with its control characters shown, for readable failures.
inline std::string shown(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// One write to the channel: the daemon normally reads it whole.
inline void send_bytes(sandbox::daemon_session& session, const byte_string& bytes) {
    const ssize_t done = write(session.channel(), bytes.data(), bytes.size());
    if (done != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("short write to the channel");
    }
}

// Whether bytes read so far hold an acknowledgement and one whole reply
// frame after it (the frame's head says how long it is).
inline bool holds_whole_reply(const byte_string& bytes) {
    const size_t head = RFS_FRAME_ACK_SIZE;
    if (bytes.size() < head + RFS_FRAME_HEAD_SIZE) {
        return false;
    }
    const size_t whole = head + rfs_frame_declared_length(bytes.data() + head) + RFS_FRAME_OVERHEAD;
    return bytes.size() >= whole;
}

// Whatever the daemon has written to the channel and not yet been read. Once
// its "rFsi search ret" line for a read is out, all it wrote for that read is
// in the pty, but the pty hands it to the master side a moment later (the
// kernel pushes a pty's bytes through a work queue, slow on a busy machine),
// and the acknowledgement and the reply are two writes that may come apart.
// So, given first_byte, it waits that long for the first byte, and for the
// rest of a reply frame whose start it holds; after an acknowledgement alone
// (some requests get no reply) a tenth of that.
inline byte_string take_channel_bytes(sandbox::daemon_session& session,
                                      std::chrono::milliseconds first_byte = 0ms) {
    byte_string out;
    const auto deadline = std::chrono::steady_clock::now() + first_byte;
    for (;;) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (out.size() == RFS_FRAME_ACK_SIZE) {
            wait = std::min(wait, first_byte / 10);
        } else if (holds_whole_reply(out)) {
            wait = 0ms;
        }
        pollfd entry{session.channel(), POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(std::max(wait, 0ms).count())) <= 0 ||
            (entry.revents & POLLIN) == 0) {
            return out;
        }
        uint8_t chunk[2048];
        const ssize_t got = read(session.channel(), chunk, sizeof chunk);
        if (got <= 0) {
            return out;
        }
        out.insert(out.end(), chunk, chunk + got);
    }
}

// Sends one read's worth of bytes and waits for the daemon's loop line for
// that read; returns the bytes it wrote back. Throws on time-out.
inline byte_string exchange(sandbox::daemon_session& session, const byte_string& bytes,
                            std::chrono::milliseconds limit = 5s) {
    const size_t from = session.stdout_text().size();
    send_bytes(session, bytes);
    if (session.wait_for_stdout("rFsi search ret ", from, limit) == std::string::npos) {
        throw std::runtime_error("no loop line after sending " + hex_text(bytes) +
                                 "; log: " + shown(session.stdout_text()));
    }
    return take_channel_bytes(session, 500ms);
}

// What a child wrote into a memory file (a pipe would hold the child's text
// to the pipe's size until the parent reads); closes the file.
inline std::string take_memory_text(int text_fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t got;
         (got = pread(text_fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;) {
        text.append(chunk, static_cast<size_t>(got));
    }
    close(text_fd);
    return text;
}

// Runs describe inside the daemon's root and returns the text it made: the
// tree as the daemon sees it, compared in the test outside. (Inside, the
// daemon is /proc/1; /proc/self does not resolve.)
inline std::string inside_text(sandbox::daemon_session& session,
                               const std::function<std::string()>& describe) {
    // A memory file, not a pipe: the child writes all of the text before the
    // parent reads any, so a pipe would hold it to the pipe's size.
    const int text_fd = memfd_create("inside_text", MFD_CLOEXEC);
    if (text_fd < 0) {
        throw std::runtime_error("memfd_create failed");
    }
    const int status = session.run_inside([&] {
        const std::string text = describe();
        const char* at = text.data();
        size_t left = text.size();
        while (left > 0) {
            const ssize_t done = write(text_fd, at, left);
            if (done <= 0) {
                return 1;
            }
            at += done;
            left -= static_cast<size_t>(done);
        }
        return 0;
    });
    const std::string text = take_memory_text(text_fd);
    if (status != 0) {
        throw std::runtime_error("describing the tree inside the root failed");
    }
    return text;
}

} // namespace e2e
