#include <gtest/gtest.h>

#include "service/frame.h"

TEST(checksum8, sums_packet_bytes_modulo_256) {
    const uint8_t packet[] = {0x01, 0x00, 0x0D, 0x00, 0x05, 0x00, 0x00, 0x00};
    EXPECT_EQ(checksum8(packet, sizeof packet), 0x13);
}

#include "tests/unit/channel_harness.h"

TEST(find_exchange, matches_the_worked_bytes) {
    test::channel_harness channel;
    const test::bytes request = test::frame(test::packet(CMD_FIND, 3, {0x78}));
    EXPECT_EQ(request, (test::bytes{0xF5, 0x00, 0x09, 0xF5, 0x01, 0x10, 0x11, 0x00, 0x03, 0x00,
                                    0x00, 0x00, 0x78, 0x9D, 0xF6}));
    EXPECT_EQ(channel.feed(request), FRAME_OK);
    EXPECT_EQ(channel.take_log(), "rFs svc got frame, resp\n\rfdpos 3, req find cmd\n\r");
}
