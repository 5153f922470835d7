// SPDX-License-Identifier: MIT
// The floor in-process: the request view and the bounded reader of its
// fields, and replies.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "channel/reply.h"
#include "channel/request.h"
#include "tests/unit/channel_harness.h"

namespace {

using test::bytes;

// The descriptor's low byte is 0xF0, which is 240 unsigned and 240 - 256 = -16 as the signed tag.
// The data check compares pointers: the view points into the packet and copies nothing, so the
// packet must outlive it.
TEST(RequestView, TakesDescriptorTagAndDataFromThePacket) {
    file_packet packet{};
    rfs_store_le32_signed(packet.fd, 0x123456F0);
    packet.length = RFS_PACKET_HEADER_SIZE + 3;
    const request_view view = view_of(packet);
    EXPECT_EQ(view.descriptor, 0x123456F0);
    EXPECT_EQ(view.tag, -16) << "the low byte, signed";
    EXPECT_EQ(view.data, packet.data);
    EXPECT_EQ(view.length, 3);
}

// Selects the reader under test. For the two FROM_END kinds the position is that of the field's
// first byte, counted back from the end of the data.
enum field_kind : uint8_t { WORD, WORD_FROM_END, BYTE_FROM_END };

struct fields_case {
    const char* name;
    uint16_t length;   // of the data
    uint16_t required; // a length rule; 0: none
    field_kind kind;
    size_t at; // the offset, or the distance from the end
    // A read outside the data yields 0, but a broken length rule alone does not blank a field that
    // lies within the data.
    uint32_t value;
    bool failed;
};

// The data sits between bytes of 0xEE, so a read outside it would show, and
// its bytes are 0x01, 0x02, ..., so a value shows where it was read.
TEST(RequestFields, ReadsOnlyWithinTheData) {
    // Nine back from the end of 11 bytes is offset 2, so the bytes 03 04 05 06 read as 0x06050403.
    // The offset SIZE_MAX - 1 tests the bounds check's own arithmetic: adding the word's 4 bytes
    // wraps to 2, which would pass a plain comparison with the length 8.
    const fields_case cases[] = {
        {"a word at the start", 8, 0, WORD, 0, 0x04030201, false},
        {"a word that ends at the end", 8, 0, WORD, 4, 0x08070605, false},
        {"a word one byte short", 7, 0, WORD, 4, 0, true},
        {"an offset beyond any data", 8, 0, WORD, SIZE_MAX - 1, 0, true},
        {"no data at all", 0, 0, WORD, 0, 0, true},
        {"a word from the end", 8, 0, WORD_FROM_END, 4, 0x08070605, false},
        {"a word nine from the end", 11, 0, WORD_FROM_END, 9, 0x06050403, false},
        {"a word from the end that runs past it", 8, 0, WORD_FROM_END, 3, 0, true},
        {"a byte ten from the end", 10, 0, BYTE_FROM_END, 10, 0x01, false},
        {"a byte ten from the end of nine", 9, 0, BYTE_FROM_END, 10, 0, true},
        {"the length rule met", 4, 4, WORD, 0, 0x04030201, false},
        {"the length rule broken by a longer request", 5, 4, WORD, 0, 0x04030201, true},
    };
    for (const fields_case& c : cases) {
        // The four guard bytes on each side also keep the data pointer valid when the length is 0.
        bytes around(4 + c.length + 4, 0xEE);
        for (uint16_t i = 0; i < c.length; ++i) {
            around[4 + i] = static_cast<uint8_t>(i + 1);
        }
        request_fields fields({7, 7, around.data() + 4, c.length});
        if (c.required != 0) {
            fields.require_length(c.required);
        }
        // Each case makes a single read on a fresh object, so failed() below reflects only this
        // read and the length rule before it.
        const uint32_t value = c.kind == WORD            ? fields.le32(c.at)
                               : c.kind == WORD_FROM_END ? fields.le32_from_end(c.at)
                                                         : fields.byte_from_end(c.at);
        EXPECT_EQ(value, c.value) << c.name;
        EXPECT_EQ(fields.failed(), c.failed) << c.name;
    }
}

TEST(RequestFields, AMissStaysWhateverIsReadAfterIt) {
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    request_fields fields({7, 7, data, sizeof data});
    // A word at offset 4 needs bytes 4 to 7, but the data ends at byte 5.
    EXPECT_EQ(fields.le32(4), 0u);
    EXPECT_EQ(fields.le32(0), 0x04030201u) << "a good field still reads";
    // Because the later good read does not clear the failure, a caller can read several fields in
    // a row and ask failed() once at the end.
    EXPECT_TRUE(fields.failed());
}

TEST(BuildReply, BoundsItsData) {
    // One byte more than a reply may carry, so even the refused length is backed by real memory.
    const uint8_t data[RFS_MAX_PACKET_DATA + 1] = {};
    file_packet reply{};
    reply.length = 77;
    EXPECT_FALSE(build_reply(reply, 1, RFS_ORIGIN_PATH_REPLY, 0, RFS_CMD_FIND, data,
                             RFS_MAX_PACKET_DATA + 1));
    EXPECT_EQ(reply.length, 77) << "a refusal leaves the packet untouched";
    // A null pointer is refused as soon as the length is not zero.
    EXPECT_FALSE(build_reply(reply, 1, RFS_ORIGIN_PATH_REPLY, 0, RFS_CMD_FIND, nullptr, 1));
    EXPECT_TRUE(
        build_reply(reply, 1, RFS_ORIGIN_PATH_REPLY, 0, RFS_CMD_FIND, data, RFS_MAX_PACKET_DATA));
    // 1486 bytes of data and the 8-byte header make 1494.
    EXPECT_EQ(reply.length, RFS_MAX_PACKET_SIZE);
    EXPECT_TRUE(build_reply(reply, 1, RFS_ORIGIN_PATH_REPLY, 0, RFS_CMD_FIND, data, 0));
    EXPECT_EQ(reply.length, RFS_PACKET_HEADER_SIZE);
}

TEST(SendReply, FramesTheReplyInOneWrite) {
    // Must exist before the sends, since it makes its socket the channel. No request passes
    // through the assembler here, so no "OK" precedes the replies and they go to parse_frame()
    // rather than take_reply().
    test::channel_harness channel;
    // The find reply of the worked exchange: status -1, tag 3, no data.
    send_path_reply(3, RFS_STATUS_FAILED, RFS_CMD_FIND, nullptr, 0);
    // The checksum is the low byte of the packet's sum: 01 + 11 + 11 + FF + 03 = 0x125, hence
    // 0x25.
    EXPECT_EQ(channel.take_channel(), (bytes{0xF5, 0x00, 0x08, 0xF5, 0x01, 0x11, 0x11, 0xFF, 0x03,
                                             0x00, 0x00, 0x00, 0x25, 0xF6}));
    // Tags come back sign-extended; descriptors exactly as received.
    send_path_reply(-128, RFS_STATUS_OK, RFS_CMD_STAT, nullptr, 0);
    EXPECT_EQ(test::channel_harness::parse_frame(channel.take_channel()).fd, -128);
    send_descriptor_reply(0x12345678, RFS_STATUS_OK, RFS_CMD_FLUSH, nullptr, 0);
    const test::reply flush = test::channel_harness::parse_frame(channel.take_channel());
    EXPECT_EQ(flush.origin, RFS_ORIGIN_DESCRIPTOR_REPLY);
    EXPECT_EQ(flush.fd, 0x12345678);
    // The largest reply is a 1500-byte frame, written whole.
    const bytes data(RFS_MAX_PACKET_DATA, 0xAB);
    send_descriptor_reply(7, RFS_STATUS_OK, RFS_CMD_READ, data.data(), RFS_MAX_PACKET_DATA);
    const bytes largest = channel.take_channel();
    // 1486 data bytes, 8 of header and 6 of framing. The packet length 1494 is 0x05D6, so this is
    // also the reply here whose high length byte is not zero.
    ASSERT_EQ(largest.size(), RFS_MAX_FRAME_SIZE);
    EXPECT_EQ(test::channel_harness::parse_frame(largest).data, data);
}

} // namespace
