// SPDX-License-Identifier: MIT
// The C client's incremental reply parser, fed byte streams in every split:
// the result may depend on the bytes alone, never on how they arrive.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/rfs_parser.h"

namespace {

using bytes = std::vector<uint8_t>;

// Takes its left side by value, so the shared constants stay unchanged when the case table joins
// them into streams.
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// These two bytes shift every frame offset in a joined stream by 2: the checksum, byte 12 of
// FIND_REPLY, is byte 14 there. Both constants must stay above CASES, which is built from them
// during the same static initialisation.
const bytes OK = {0x4F, 0x4B};
// The reply to a find of tag 3 that failed (docs/protocol.md, find-missing).
const bytes FIND_REPLY = {0xF5, 0x00, 0x08, 0xF5, 0x01, 0x11, 0x11,
                          0xFF, 0x03, 0x00, 0x00, 0x00, 0x25, 0xF6};

// Frames any packet without checking its size, so a case can give a 7-byte packet a correct length
// and checksum and leave its shortness as the sole fault. The length goes high byte first: 1494
// becomes 05 D6.
bytes frame_around(const bytes& packet) {
    bytes frame = {0xF5, static_cast<uint8_t>(packet.size() >> 8),
                   static_cast<uint8_t>(packet.size()), 0xF5};
    uint8_t sum = 0;
    for (uint8_t b : packet) {
        // The addition is done in int, and the cast keeps it modulo 256.
        sum = static_cast<uint8_t>(sum + b);
    }
    return frame + packet + bytes{sum, 0xF6};
}

// Changes one byte of a copy; at() throws if a case names an offset beyond its stream.
bytes with(bytes stream, size_t at, uint8_t value) {
    stream.at(at) = value;
    return stream;
}

struct stream_case {
    const char* name;
    bytes stream;
    int parsed;  // what the parser makes of the whole stream
    // Read only when parsed is RFS_OK; the 0 in the other rows is a filler.
    int checked; // rfs_check_reply against a find of tag 3, once parsed
};

// The largest reply: a read of 1486 bytes.
bytes largest_read_reply() {
    // A descriptor reply with command 2 and descriptor 7, so against a find of tag 3 its origin,
    // command and fd all differ. The table expects RFS_BAD_ORIGIN, which fixes that the origin is
    // judged before the other two.
    bytes packet = {0x01, 0x01, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00};
    packet.resize(RFS_MAX_PACKET_SIZE, 0xA5);
    return frame_around(packet);
}

// The damaged streams each isolate one fault; the bad end marker, for instance, keeps a correct
// checksum. The oversize ones stop right after the four head bytes, so the parser has to refuse
// the length at once instead of asking for more. 1495 is one above the largest packet.
const stream_case CASES[] = {
    {"OK and the reply", OK + FIND_REPLY, RFS_OK, RFS_FAILED},
    {"OK alone", OK, RFS_MORE, 0},
    {"nothing", {}, RFS_MORE, 0},
    {"truncated reply", OK + bytes(FIND_REPLY.begin(), FIND_REPLY.end() - 1), RFS_MORE, 0},
    {"half the acknowledgement", {0x4F}, RFS_MORE, 0},
    {"garbage before OK", bytes{0x00} + OK + FIND_REPLY, RFS_BAD_ACK, 0},
    {"a reply without OK", FIND_REPLY, RFS_BAD_ACK, 0},
    {"OK twice", OK + OK + FIND_REPLY, RFS_BAD_FRAME, 0},
    {"stray byte after the frame", OK + FIND_REPLY + bytes{0x4F}, RFS_STRAY_BYTES, 0},
    {"two replies", OK + FIND_REPLY + OK + FIND_REPLY, RFS_STRAY_BYTES, 0},
    {"bad checksum", with(OK + FIND_REPLY, 14, 0x26), RFS_BAD_CHECKSUM, 0},
    {"bad end marker", with(OK + FIND_REPLY, 15, 0xF7), RFS_BAD_FRAME, 0},
    {"bad start marker", with(OK + FIND_REPLY, 2, 0xF4), RFS_BAD_FRAME, 0},
    {"bad second marker", with(OK + FIND_REPLY, 5, 0xF4), RFS_BAD_FRAME, 0},
    {"packet shorter than a header", OK + frame_around({0x01, 0x11, 0x11, 0x00, 0x03, 0x00, 0x00}),
     RFS_BAD_FRAME, 0},
    {"oversize: length 1495", OK + bytes{0xF5, 0x05, 0xD7, 0xF5}, RFS_BAD_FRAME, 0},
    {"oversize: length 65535", OK + bytes{0xF5, 0xFF, 0xFF, 0xF5}, RFS_BAD_FRAME, 0},
    {"the largest reply", OK + largest_read_reply(), RFS_OK, RFS_BAD_ORIGIN},
    {"status 0", OK + frame_around({0x01, 0x11, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00}), RFS_OK,
     RFS_OK},
    {"kind 2", OK + frame_around({0x02, 0x11, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00}), RFS_OK,
     RFS_BAD_KIND},
    {"descriptor origin", OK + frame_around({0x01, 0x01, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00}),
     RFS_OK, RFS_BAD_ORIGIN},
    {"wrong cmd echo", OK + frame_around({0x01, 0x11, 0x0D, 0x00, 0x03, 0x00, 0x00, 0x00}), RFS_OK,
     RFS_BAD_CMD},
    {"wrong tag echo", OK + frame_around({0x01, 0x11, 0x11, 0x00, 0x04, 0x00, 0x00, 0x00}), RFS_OK,
     RFS_BAD_FD},
    {"tag not sign-extended", OK + frame_around({0x01, 0x11, 0x11, 0x00, 0x03, 0xFF, 0xFF, 0xFF}),
     RFS_OK, RFS_BAD_FD},
    {"status 1", OK + frame_around({0x01, 0x11, 0x11, 0x01, 0x03, 0x00, 0x00, 0x00}), RFS_OK,
     RFS_BAD_STATUS},
};

// The cuts are offsets into the stream in ascending order, since each piece runs from the previous
// cut to the next. Only the last feed's result is returned, so an error found in an early piece
// must still be reported after later ones.
int parse_in_pieces(const bytes& stream, const std::vector<size_t>& cuts, uint8_t* frame) {
    rfs_parser parser;
    rfs_parser_begin(&parser, frame);
    // An empty feed before any byte must leave the parser as it was.
    int result = rfs_parser_feed(&parser, stream.data(), 0);
    size_t from = 0;
    for (size_t cut : cuts) {
        result = rfs_parser_feed(&parser, stream.data() + from, cut - from);
        from = cut;
    }
    // Empty when the last cut is at the end of the stream, in which case the parser has to repeat
    // the result it already gave.
    result = rfs_parser_feed(&parser, stream.data() + from, stream.size() - from);
    if (result == RFS_OK) {
        // The packet length leaves out the 6 framing bytes and the 2 of "OK": for the find reply,
        // 8 + 6 + 2 = 16.
        EXPECT_EQ(rfs_parser_packet_length(&parser) + size_t{RFS_FRAME_OVERHEAD} + 2,
                  stream.size());
    }
    return result;
}

TEST(ClientParser, EveryStreamInEverySplit) {
    for (const stream_case& c : CASES) {
        SCOPED_TRACE(c.name);
        // Room for a frame and a guard behind it that must stay untouched.
        std::vector<uint8_t> buffer(RFS_MAX_FRAME_SIZE + 16, 0xEE);
        EXPECT_EQ(parse_in_pieces(c.stream, {}, buffer.data()), c.parsed) << "whole";
        // Both ends are included, so an empty piece is fed before the whole stream and after it.
        for (size_t split = 0; split <= c.stream.size(); ++split) {
            EXPECT_EQ(parse_in_pieces(c.stream, {split}, buffer.data()), c.parsed) << split;
        }
        std::vector<size_t> every;
        for (size_t at = 1; at < c.stream.size(); ++at) {
            every.push_back(at);
        }
        EXPECT_EQ(parse_in_pieces(c.stream, every, buffer.data()), c.parsed) << "byte by byte";
        // Checked once after all the splits, because they share this buffer and a stray write in
        // one of them would remain visible.
        for (size_t at = RFS_MAX_FRAME_SIZE; at < buffer.size(); ++at) {
            ASSERT_EQ(buffer[at], 0xEE) << "wrote past the frame buffer";
        }
        if (c.parsed == RFS_OK) {
            // The parsers used above were local to parse_in_pieces(), so the stream is parsed
            // again to get at its packet.
            rfs_parser parser;
            rfs_parser_begin(&parser, buffer.data());
            // Stops the test on failure, since the packet is examined only after a complete parse.
            ASSERT_EQ(rfs_parser_feed(&parser, c.stream.data(), c.stream.size()), RFS_OK);
            EXPECT_EQ(rfs_check_reply(rfs_parser_packet(&parser), rfs_parser_packet_length(&parser),
                                      RFS_CMD_FIND, 3),
                      c.checked);
        }
    }
}

// A read straight into the buffer at the store position, as the blocking
// calls do, parses as a copy does.
TEST(ClientParser, BytesReadIntoTheBufferItself) {
    const bytes stream = OK + FIND_REPLY;
    std::vector<uint8_t> buffer(RFS_MAX_FRAME_SIZE);
    rfs_parser parser;
    rfs_parser_begin(&parser, buffer.data());
    // Five bytes are "OK" and the first three of the frame. The parser's input then overlaps its
    // own store, and it must drop the "OK" and move the frame bytes to the front.
    std::copy(stream.begin(), stream.begin() + 5, buffer.begin());
    ASSERT_EQ(rfs_parser_feed(&parser, buffer.data(), 5), RFS_MORE);
    // The position has to be taken from the parser after the first feed: it counts the bytes kept,
    // not the five received.
    std::copy(stream.begin() + 5, stream.end(), buffer.begin() + parser.stored);
    ASSERT_EQ(rfs_parser_feed(&parser, buffer.data() + parser.stored, stream.size() - 5), RFS_OK);
    // The frame starts at the buffer's first byte, with no trace of the acknowledgement.
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 14), FIND_REPLY);
}

} // namespace
