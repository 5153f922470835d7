// SPDX-License-Identifier: MIT
// The emulated board: its SD card, the daemon's log, the peer's restart.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "peer/tool/command_set.h"
#include "peer/tool/command_support.h"
#include "peer/tool/daemon_log.h"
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
    context.log->settle();
    const size_t from = context.session->stdout_text().size();
    printf("the peer restarts: its end of the channel hangs up, a fresh channel waits at "
           "/dev/smd8\n");
    fflush(stdout);
    try {
        context.session->restart_peer();
    } catch (const std::runtime_error& error) {
        return fail("board", "restart-peer", error.what());
    }
    const bool opened = context.session->wait_for_channel_open(REOPEN_LIMIT);
    // The daemon printed its line before it opened the channel again; the
    // log reaches the tool on its own path, so wait for it too.
    if (opened) {
        context.session->wait_for_stdout(CHANNEL_LOST_LINE, from, std::chrono::seconds(5));
    }
    context.log->settle();
    fputs(plain_lines(context.session->stdout_text().substr(from)).c_str(), stdout);
    if (!opened) {
        return fail("board", "restart-peer",
                    context.session->running()
                        ? "the daemon did not open the fresh channel within " +
                              std::to_string(REOPEN_LIMIT.count()) + " s"
                        : std::string("the daemon has ended"));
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
    // included, which it prints after the reply.
    context.log->settle();
    std::string text = plain_lines(standard_error ? context.session->stderr_text()
                                                  : context.session->stdout_text());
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
        text = feeds == last ? text.substr(start + 1) : text;
    }
    fputs(text.c_str(), stdout);
    return true;
}

} // namespace peer_tool
