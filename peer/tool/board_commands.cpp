// SPDX-License-Identifier: MIT
// The emulated board: its SD card, the daemon's log, the peer's restart.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "peer/tool/command_set.h"
#include "peer/tool/command_support.h"
#include "peer/tool/daemon_log.h"
#include "peer/tool/interrupt.h"
#include "protocol/protocol.h"

namespace peer_tool {
namespace {

bool needs_session(tool_context& context, const char* operation) {
    if (context.session == nullptr) {
        return fail(operation, "", "only with the emulated daemon, not with --channel");
    }
    return true;
}

} // namespace

bool cmd_card(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 1, 2);
    const std::string& action = args.operand(0);
    if (!(action == "insert" || (action == "eject" && args.count() == 1))) {
        throw usage_error("insert or eject");
    }
    if (!needs_session(context, "card")) {
        return false;
    }
    try {
        if (action == "insert") {
            const std::string size = args.count() == 2 ? args.operand(1) : "";
            context.session->insert_card(size);
            printf("card inserted: a %stmpfs on %s\n", size.empty() ? "" : (size + " ").c_str(),
                   RFS_SD_MOUNT_DIR);
        } else {
            context.session->eject_card();
            printf("card ejected from %s\n", RFS_SD_MOUNT_DIR);
        }
    } catch (const std::runtime_error& error) {
        return fail("card", action, error.what());
    }
    return true;
}

// The daemon's line when it finds its channel lost (up to its line feed).
constexpr const char CHANNEL_LOST_LINE[] = "channel lost, opening it again\n";

bool cmd_board(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 1, 1);
    if (args.operand(0) != "restart-peer") {
        throw usage_error("the only action is restart-peer");
    }
    if (!needs_session(context, "board")) {
        return false;
    }
    // The daemon finds its channel lost after 3 s of reads of nothing, then
    // opens the fresh one at its first attempt.
    constexpr std::chrono::seconds REOPEN_LIMIT{30};
    constexpr std::chrono::milliseconds REOPEN_STEP{100};
    const size_t from = context.log->out().end();
    printf("the peer restarts: its end of the channel hangs up, a fresh channel waits at "
           "/dev/smd8\n");
    fflush(stdout);
    try {
        context.session->restart_peer();
    } catch (const std::runtime_error& error) {
        return fail("board", "restart-peer", error.what());
    }
    // In short waits, so that Ctrl-C ends it.
    const auto deadline = std::chrono::steady_clock::now() + REOPEN_LIMIT;
    bool opened = false;
    while (!opened && !interrupt_pending() && context.session->running() &&
           std::chrono::steady_clock::now() < deadline) {
        opened = context.session->wait_for_channel_open(REOPEN_STEP);
        context.log->take();
    }
    // The daemon printed its line before it opened the channel again; the
    // log reaches the tool on its own path, so wait for it too.
    if (opened) {
        context.log->wait_for(CHANNEL_LOST_LINE, from, std::chrono::seconds(5));
    }
    fputs(plain_lines(context.log->out().since(from)).c_str(), stdout);
    if (!opened) {
        return fail("board", "restart-peer",
                    !context.session->running() ? std::string("the daemon has ended")
                    : interrupt_pending()
                        ? std::string("interrupted before the daemon opened the fresh channel")
                        : "the daemon did not open the fresh channel within " +
                              std::to_string(REOPEN_LIMIT.count()) + " s");
    }
    printf("the daemon opened the fresh channel: the peer is served again\n");
    return true;
}

bool cmd_log(tool_context& context, const command_words& words) {
    const command_args args(words, {{'n', nullptr, true}}, 0, 1);
    const bool standard_error = args.count() == 1;
    if (standard_error && args.operand(0) != "err") {
        throw usage_error("the only operand is err");
    }
    long last = -1;
    if (args.has('n')) {
        char* end = nullptr;
        last = strtol(args.value('n').c_str(), &end, 10);
        if (args.value('n').empty() || *end != 0 || last < 0) {
            throw usage_error("-n takes a number of lines");
        }
    }
    if (!needs_session(context, "log")) {
        return false;
    }
    // Every line the daemon printed for the requests so far, its last
    // included, which it prints after the reply; as far back as it is kept.
    const log_tail& tail = standard_error ? context.log->err() : context.log->out();
    std::string text = plain_lines(tail.text());
    bool whole = true; // the lines asked for are all kept
    if (last >= 0 && !text.empty()) {
        // plain_lines ends the text in a line feed: the last N lines begin
        // after the N-th line feed before that one.
        size_t start = text.size() - 1;
        long feeds = 0;
        while (start > 0 && feeds < last) {
            --start;
            if (text[start] == '\n') {
                ++feeds;
            }
        }
        whole = feeds == last;
        text = whole ? text.substr(start + 1) : text;
    }
    if (!whole || last < 0) {
        text = dropped_note(tail) + text;
    }
    fputs(text.c_str(), stdout);
    return true;
}

} // namespace peer_tool
