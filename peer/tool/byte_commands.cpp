// SPDX-License-Identifier: MIT
// Bytes on the channel as they are: raw sends any, decode explains any.
#include <cstdio>

#include "peer/describe.h"
#include "peer/hex.h"
#include "peer/tool/command_set.h"
#include "peer/tool/command_support.h"
#include "peer/tool/daemon_log.h"

namespace peer_tool {
namespace {

// After the last byte, how long raw waits for more before it prints.
constexpr std::chrono::milliseconds RAW_QUIET{50};

// True when the stream is "OK"s and whole frames only, at least one frame.
bool stream_complete(const peer::bytes& stream) {
    size_t at = 0;
    bool frame_seen = false;
    while (at < stream.size()) {
        if (stream.size() - at >= 2 && stream[at] == 'O' && stream[at + 1] == 'K') {
            at += 2;
            continue;
        }
        if (stream.size() - at < RFS_FRAME_HEAD_SIZE || stream[at] != RFS_FRAME_START) {
            return false;
        }
        const size_t length = static_cast<size_t>(stream[at + 1]) << 8 | stream[at + 2];
        if (stream.size() - at < length + RFS_FRAME_OVERHEAD) {
            return false;
        }
        at += length + RFS_FRAME_OVERHEAD;
        frame_seen = true;
    }
    return frame_seen;
}

peer::bytes hex_operands(const std::string& operation, const command_args& args) {
    try {
        return peer::parse_hex(joined(args.operands(), 0));
    } catch (const std::invalid_argument& error) {
        fail_now(operation, "", error.what());
    }
}

} // namespace

bool cmd_raw(tool_context& context, const args_t& words) {
    const command_args args(words, {{0, "packet", false}}, 1, -1);
    peer::bytes out = hex_operands("raw", args);
    if (args.has("packet")) {
        // Length, markers and checksum around the packet, as a request has them.
        try {
            out = peer::wrap_frame(out);
        } catch (const std::invalid_argument& error) {
            fail_now("raw", "", error.what());
        }
    }
    context.client.discard_pending();
    if (context.log != nullptr) {
        context.log->note_write();
    }
    context.client.write_raw(out);
    // The layout of the worked examples: "send:" and "recv:" with every byte.
    printf("send: %s\n", peer::format_hex(out).c_str());
    peer::bytes back;
    const auto limit = context.client.reply_timeout();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !stream_complete(back)) {
        const peer::bytes more = context.client.read_raw(RAW_QUIET, RAW_QUIET);
        back.insert(back.end(), more.begin(), more.end());
    }
    if (back.empty()) {
        // In a batch a line starting with '-' may go unanswered on purpose.
        return fail("raw", "", "nothing came back within " + std::to_string(limit.count()) + " ms");
    }
    printf("recv: %s\n", peer::format_hex(back).c_str());
    fputs(peer::decode_bytes(back).text.c_str(), stdout);
    return true;
}

bool cmd_decode(tool_context&, const args_t& words) {
    const command_args args(words, {}, 1, -1);
    const peer::decoding decoded = peer::decode_bytes(hex_operands("decode", args));
    fputs(decoded.text.c_str(), stdout);
    if (!decoded.ok) {
        size_t problems = 0;
        for (size_t at = decoded.text.find("!! "); at != std::string::npos;
             at = decoded.text.find("!! ", at + 1)) {
            ++problems;
        }
        return fail("decode", "", std::to_string(problems) + " check(s) failed (marked !!)");
    }
    return true;
}

} // namespace peer_tool
