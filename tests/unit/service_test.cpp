#include <gtest/gtest.h>

#include "service/frame.h"

TEST(checksum8, sums_packet_bytes_modulo_256) {
    const uint8_t packet[] = {0x01, 0x00, 0x0D, 0x00, 0x05, 0x00, 0x00, 0x00};
    EXPECT_EQ(checksum8(packet, sizeof packet), 0x13);
}
