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

TEST(request_view, takes_descriptor_tag_and_data_from_the_packet) {
    file_packet packet{};
    rfs_store_le32_signed(packet.fd, 0x123456F0);
    packet.length = RFS_PACKET_HEADER_SIZE + 3;
    const request_view view = view_of(packet);
    EXPECT_EQ(view.descriptor, 0x123456F0);
    EXPECT_EQ(view.tag, -16) << "the low byte, signed";
    EXPECT_EQ(view.data, packet.data);
    EXPECT_EQ(view.length, 3);
}

// A field reader over `length` bytes of data that sit between bytes of 0xEE,
// so a read outside the data would show.
struct fields_case {
    const char* name;
    uint16_t length;
    uint16_t required; // 0: no length rule
    uint32_t (*read)(request_fields& fields);
    uint32_t value;
    bool failed;
};

uint32_t first_word(request_fields& fields) { return fields.le32(0); }
uint32_t second_word(request_fields& fields) { return fields.le32(4); }
uint32_t far_word(request_fields& fields) { return fields.le32(SIZE_MAX - 1); }
uint32_t last_word(request_fields& fields) { return fields.le32_from_end(4); }
uint32_t word_nine_from_end(request_fields& fields) { return fields.le32_from_end(9); }
uint32_t byte_ten_from_end(request_fields& fields) { return fields.byte_from_end(10); }
uint32_t both_words(request_fields& fields) { return fields.le32(0) + fields.le32(4); }

TEST(request_fields, reads_only_within_the_data_and_remembers_a_miss) {
    // The data bytes are 0x01, 0x02, ... so each field's value shows where it was read.
    const fields_case cases[] = {
        {"a word at the start", 8, 0, first_word, 0x04030201, false},
        {"a word that ends at the end", 8, 0, second_word, 0x08070605, false},
        {"a word one byte short", 7, 0, second_word, 0, true},
        {"an offset beyond any data", 8, 0, far_word, 0, true},
        {"a word from the end", 8, 0, last_word, 0x08070605, false},
        {"a word from the end, nine back", 11, 0, word_nine_from_end, 0x06050403, false},
        {"a byte from the end of data too short", 9, 0, byte_ten_from_end, 0, true},
        {"a byte from the end, ten back", 10, 0, byte_ten_from_end, 0x01, false},
        {"no data at all", 0, 0, first_word, 0, true},
        {"a miss stays after a good read", 6, 0, both_words, 0x04030201, true},
        {"the length rule met", 4, 4, first_word, 0x04030201, false},
        {"the length rule broken by a longer request", 5, 4, first_word, 0x04030201, true},
    };
    for (const fields_case& c : cases) {
        bytes around(4 + c.length + 4, 0xEE);
        for (uint16_t i = 0; i < c.length; ++i) {
            around[4 + i] = static_cast<uint8_t>(i + 1);
        }
        request_fields fields({7, 7, around.data() + 4, c.length});
        if (c.required != 0) {
            fields.require_length(c.required);
        }
        EXPECT_EQ(c.read(fields), c.value) << c.name;
        EXPECT_EQ(fields.failed(), c.failed) << c.name;
    }
}

TEST(build_reply, bounds_its_data) {
    const uint8_t data[RFS_MAX_PACKET_DATA + 1] = {};
    file_packet reply{};
    reply.length = 77;
    EXPECT_FALSE(build_reply(reply, 1, RFS_ORIGIN_PATH_REPLY, 0, RFS_CMD_FIND, data, RFS_MAX_PACKET_DATA + 1));
    EXPECT_EQ(reply.length, 77) << "a refusal leaves the packet untouched";
    EXPECT_FALSE(build_reply(reply, 1, RFS_ORIGIN_PATH_REPLY, 0, RFS_CMD_FIND, nullptr, 1));
    EXPECT_TRUE(build_reply(reply, 1, RFS_ORIGIN_PATH_REPLY, 0, RFS_CMD_FIND, data, RFS_MAX_PACKET_DATA));
    EXPECT_EQ(reply.length, RFS_MAX_PACKET_SIZE);
    EXPECT_TRUE(build_reply(reply, 1, RFS_ORIGIN_PATH_REPLY, 0, RFS_CMD_FIND, data, 0));
    EXPECT_EQ(reply.length, RFS_PACKET_HEADER_SIZE);
}

TEST(send_reply, frames_the_reply_in_one_write) {
    test::channel_harness channel;
    // The find reply of the worked exchange: status -1, tag 3, no data.
    send_path_reply(3, RFS_STATUS_FAILED, RFS_CMD_FIND, nullptr, 0);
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
    ASSERT_EQ(largest.size(), RFS_MAX_FRAME_SIZE);
    EXPECT_EQ(test::channel_harness::parse_frame(largest).data, data);
}

} // namespace
