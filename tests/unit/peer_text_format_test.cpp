// SPDX-License-Identifier: MIT
// How remotefs-peer prints a board's figures (peer/tool/text_format.h): a
// statfs record's 64-bit fields and their 128-bit products, in digits, in
// sizes such as 1.5K and as df's Use%, exact for real figures and without
// wrapping around for a board's absurd ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "peer/tool/text_format.h"

namespace {

using peer_tool::human_size;
using peer_tool::use_percent;
using peer_tool::wide_count;

constexpr uint64_t MOST = UINT64_MAX;

TEST(PeerTextFormat, ProductsOfSixtyFourBitFieldsAreExact) {
    const struct {
        uint64_t a;
        uint64_t b;
        std::string digits;
    } cases[] = {
        {0, 0, "0"},
        {1, 1, "1"},
        {MOST, 1, "18446744073709551615"},
        {uint64_t{1} << 32, uint64_t{1} << 32, "18446744073709551616"},
        {12345678901234, 98765432109876, "1219326311370155158039986984"},
        {MOST, MOST, "340282366920938463426481119284349108225"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digits);
        EXPECT_EQ(wide_count::product(c.a, c.b).decimal(), c.digits);
        EXPECT_EQ(wide_count::product(c.b, c.a).decimal(), c.digits);
    }
    wide_count kilobytes = wide_count::product(MOST, MOST);
    EXPECT_EQ(kilobytes.divide(1024), 1u);
    EXPECT_EQ(kilobytes.decimal(), "332306998946228968189922968051122176");
}

TEST(PeerTextFormat, HumanSizes) {
    const struct {
        wide_count bytes;
        std::string shown;
    } cases[] = {
        {0, "0"},        {1023, "1023"},
        {1024, "1.0K"},  {1536, "1.5K"},
        {5000, "4.9K"},  {uint64_t{512} << 20, "512.0M"},
        {MOST, "16.0E"}, {wide_count::product(MOST, MOST), "281474976710656.0Y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(human_size(c.bytes), c.shown) << c.bytes.decimal();
    }
}

// df's rounding: the share of used in used + available, up; a figure that
// would wrap a sum or a product of 64 bits still gives a share.
TEST(PeerTextFormat, UsePercentRoundsUpAndNeverWraps) {
    const struct {
        uint64_t used;
        uint64_t available;
        unsigned percent;
    } cases[] = {
        {0, 0, 0},
        {0, 5, 0},
        {1, 0, 100},
        {250, 750, 25},
        {251, 749, 26},
        {1, 999, 1},
        {999, 1, 100},
        {1, MOST, 1},
        {MOST, 0, 100},
        {MOST, MOST, 50},
        {MOST / 100 + 1, MOST / 100 * 3, 26},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(use_percent(c.used, c.available), c.percent) << c.used << " " << c.available;
    }
}

} // namespace
