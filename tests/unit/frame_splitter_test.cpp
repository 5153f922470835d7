// SPDX-License-Identifier: MIT
// The cutting of a byte stream into frames, "OK"s and stray bytes that serve
// relies on to hand the daemon each frame in one write. The bytes are the
// worked examples' request "F5 00 09 F5 01 10 11 00 03 00 00 00 78 9D F6".
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "peer/frame_splitter.h"
#include "peer/hex.h"

namespace {

using namespace std::chrono_literals;
using peer::piece_kind;

constexpr auto HOLD = 500ms;
const char FIND[] = "F5 00 09 F5 01 10 11 00 03 00 00 00 78 9D F6";
const char REPLY[] = "F5 00 08 F5 01 11 11 FF 03 00 00 00 25 F6";

struct splitter_case {
    const char* name;
    bool acks;
    std::vector<std::string> feeds; // hex, one feed each
    // After each feed, what came out: "kind:HEX" pieces, joined by " | ".
    std::vector<std::string> out;
};

// The case by its name in test listings, not by its bytes.
void PrintTo(const splitter_case& c, std::ostream* out) {
    *out << c.name;
}

std::string kind_text(piece_kind kind) {
    switch (kind) {
    case piece_kind::ack:
        return "ack";
    case piece_kind::frame:
        return "frame";
    case piece_kind::stray:
        return "stray";
    case piece_kind::unfinished:
        return "unfinished";
    }
    return "?";
}

std::string pieces_text(const std::vector<peer::stream_piece>& pieces) {
    std::string text;
    for (const peer::stream_piece& piece : pieces) {
        text += (text.empty() ? "" : " | ") + kind_text(piece.kind) + ":" +
                peer::format_hex(piece.data);
    }
    return text;
}

std::string cat(const std::string& a, const std::string& b) {
    return a + " " + b;
}

class FrameSplitter : public testing::TestWithParam<splitter_case> {};

TEST_P(FrameSplitter, CutsTheStreamAsTheServiceWouldReadIt) {
    const splitter_case& c = GetParam();
    peer::frame_splitter splitter(c.acks, HOLD);
    const auto now = peer::frame_splitter::clock::now();
    ASSERT_EQ(c.feeds.size(), c.out.size());
    for (size_t i = 0; i < c.feeds.size(); ++i) {
        const peer::bytes data = peer::parse_hex(c.feeds[i]);
        EXPECT_EQ(pieces_text(splitter.feed(data.data(), data.size(), now)), c.out[i])
            << "after feed " << i;
    }
    EXPECT_EQ(splitter.held(), 0u);
}

// Every piece of FIND as a feed of its own, nothing out until the last.
std::vector<std::string> byte_by_byte(const std::string& hex) {
    std::vector<std::string> feeds;
    for (size_t at = 0; at + 1 < hex.size(); at += 3) {
        feeds.push_back(hex.substr(at, 2));
    }
    return feeds;
}

std::vector<std::string> nothing_then(size_t count, const std::string& last) {
    std::vector<std::string> out(count - 1, "");
    out.push_back(last);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameSplitter,
    testing::Values(
        splitter_case{"WholeFrame", false, {FIND}, {std::string("frame:") + FIND}},
        splitter_case{"ByteByByte", false, byte_by_byte(FIND),
                      nothing_then(15, std::string("frame:") + FIND)},
        splitter_case{"HeadThenRest",
                      false,
                      {"F5 00 09 F5", "01 10 11 00 03 00 00 00 78 9D F6"},
                      {"", std::string("frame:") + FIND}},
        splitter_case{"StrayAtOnceThenFrame",
                      false,
                      {"68 65", cat("6C", FIND)},
                      {"stray:68 65", std::string("stray:6C | frame:") + FIND}},
        // A start marker whose head is not a frame's is stray; the real
        // frame right behind it is still found.
        splitter_case{"StrayStartMarkerBeforeAFrame",
                      false,
                      {cat("F5", FIND)},
                      {std::string("stray:F5 | frame:") + FIND}},
        splitter_case{"WrongMarkIsStray", false, {"F5 00 09 F4 01"}, {"stray:F5 00 09 F4 01"}},
        // 0x05DD: more than a packet holds, so never a frame; the mark after
        // it may begin one, until its own head proves otherwise.
        splitter_case{"LengthBeyondAPacketIsStray",
                      false,
                      {"F5 05 DD F5 00 00", "41 42"},
                      {"stray:F5 05 DD", "stray:F5 00 00 41 42"}},
        splitter_case{"TwoFramesInOneFeed",
                      false,
                      {cat(FIND, FIND)},
                      {std::string("frame:") + FIND + " | frame:" + FIND}},
        splitter_case{
            "EmptyPacketFrame", false, {"F5 00 00 F5 00 F6"}, {"frame:F5 00 00 F5 00 F6"}},
        splitter_case{"AcksInTheDaemonsDirection",
                      true,
                      {"4F", cat("4B", REPLY)},
                      {"", std::string("ack:4F 4B | frame:") + REPLY}},
        splitter_case{"AnOThatIsNotOK", true, {"4F 4F 4B 41"}, {"stray:4F | ack:4F 4B | stray:41"}},
        splitter_case{"NoAcksTowardsTheDaemon", false, {"4F 4B"}, {"stray:4F 4B"}}),
    [](const testing::TestParamInfo<splitter_case>& named) { return named.param.name; });

TEST(FrameSplitterHold, AFrameThatNeverCompletesIsPassedOnAfterTheHoldLimit) {
    peer::frame_splitter splitter(false, HOLD);
    const auto start = peer::frame_splitter::clock::now();
    const peer::bytes head = peer::parse_hex("F5 00 09 F5 01");
    EXPECT_TRUE(splitter.feed(head.data(), head.size(), start).empty());
    ASSERT_TRUE(splitter.deadline().has_value());
    EXPECT_EQ(*splitter.deadline(), start + HOLD);
    // A byte just before the limit restarts it: the link is slow, not stuck.
    const peer::bytes more = peer::parse_hex("10");
    EXPECT_TRUE(splitter.feed(more.data(), more.size(), start + HOLD - 1ms).empty());
    EXPECT_TRUE(splitter.expire(start + HOLD).empty());
    EXPECT_EQ(pieces_text(splitter.expire(start + 2 * HOLD - 1ms)), "unfinished:F5 00 09 F5 01 10");
    EXPECT_FALSE(splitter.deadline().has_value());
    // What comes next is cut afresh.
    const peer::bytes find = peer::parse_hex(FIND);
    EXPECT_EQ(pieces_text(splitter.feed(find.data(), find.size(), start + 3 * HOLD)),
              std::string("frame:") + FIND);
}

} // namespace
