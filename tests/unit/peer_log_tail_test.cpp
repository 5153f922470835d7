// SPDX-License-Identifier: MIT
// The daemon's log as the tool keeps it (peer/tool/log_tail.h): a bounded
// tail, cut at a line start, whose positions still name the same bytes
// after a cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "peer/tool/log_tail.h"

namespace {

using peer_tool::log_tail;

// The daemon's lines end "\n\r".
std::string daemon_line(int number) {
    return "rFsi search ret " + std::to_string(number) + "\n\r";
}

TEST(PeerLogTail, ALongSessionKeepsItsLastLinesOnly) {
    constexpr size_t KEEP = 1000;
    log_tail tail(KEEP);
    size_t appended = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::string line = daemon_line(i);
        tail.append(line);
        appended += line.size();
        // Never much more than the bound, whatever the session's length.
        ASSERT_LE(tail.text().size(), KEEP) << "after line " << i;
        ASSERT_GE(tail.text().size(), std::min<size_t>(appended, KEEP / 2)) << "after line " << i;
    }
    EXPECT_EQ(tail.end(), appended);
    EXPECT_EQ(tail.dropped() + tail.text().size(), appended);
    // The kept part starts at a line of its own, past the '\r' of "\n\r".
    EXPECT_EQ(tail.text().rfind("rFsi search ret ", 0), 0u) << tail.text().substr(0, 40);
    EXPECT_NE(tail.text().find(daemon_line(9999)), std::string::npos);
    EXPECT_EQ(tail.text().find(daemon_line(0)), std::string::npos);
}

TEST(PeerLogTail, PositionsNameTheSameBytesAfterACut) {
    log_tail tail(100);
    tail.append(std::string(90, 'a') + "\n\r");
    const size_t request_starts = tail.end();
    tail.append("file: /cache/ufs/x not found\n\r");
    const size_t after_request = tail.end();
    // Enough to cut the first line away, not the request's.
    tail.append(std::string(60, 'b') + "\n\r");
    ASSERT_GT(tail.dropped(), 0u);
    ASSERT_LE(tail.dropped(), request_starts);
    EXPECT_EQ(tail.since(request_starts).rfind("file: /cache/ufs/x not found\n\r", 0), 0u);
    EXPECT_EQ(tail.find("not found", 0), request_starts + 19);
    EXPECT_EQ(tail.find("not found", after_request), std::string::npos);
    // A position that was cut away reads from the first byte kept.
    EXPECT_EQ(tail.since(0), tail.text());
    EXPECT_EQ(tail.since(tail.end()), "");
}

TEST(PeerLogTail, ALineLongerThanTheBoundIsCutItself) {
    log_tail tail(100);
    tail.append(std::string(1000, 'x'));
    EXPECT_EQ(tail.text().size(), 75u);
    EXPECT_EQ(tail.dropped(), 925u);
}

} // namespace
