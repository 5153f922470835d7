// SPDX-License-Identifier: MIT
// The whole request path: assembler, dispatch and every handler, fed
// well-framed requests with arbitrary packets against the seeded tree.
//
// Input: records, each a little-endian 16-bit word W then bytes.
//   W == 0xFFFF   the SD card is ejected, or inserted again
//   W == 0xFFFE   the clock moves on by the next 16-bit word's milliseconds
//   otherwise     a packet of W % 1495 bytes (fewer when the input ends
//                 first), framed correctly and handed over as one read
// Each input starts with the card inserted, the tree as seeded, the working
// directory at the ufs root, no descriptor open for the client, no walk, and
// the clock at the same instant.
#include <cstddef>
#include <cstdint>

#include "channel/file_packet.h"
#include "fuzz/fuzz_channel.h"
#include "fuzz/fuzz_root.h"
#include "fuzz/seeded_tree.h"
#include "fuzz/system_stand_ins.h"
#include "service/frame.h"

namespace {

constexpr uint16_t CARD_TOGGLE_WORD = 0xFFFF;
constexpr uint16_t CLOCK_STEP_WORD = 0xFFFE;
constexpr size_t RECORD_HEAD_SIZE = 2;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::enter_fuzz_root(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::require_inside_root();
    fuzz::begin_input();
    size_t at = 0;
    while (at + RECORD_HEAD_SIZE <= size) {
        const uint16_t word = rfs_load_le16(data + at);
        at += RECORD_HEAD_SIZE;
        if (word == CARD_TOGGLE_WORD) {
            fuzz::set_card(!fuzz::card_inserted());
            continue;
        }
        if (word == CLOCK_STEP_WORD) {
            if (at + RECORD_HEAD_SIZE <= size) {
                fuzz::advance_virtual_clock(rfs_load_le16(data + at));
                at += RECORD_HEAD_SIZE;
            }
            continue;
        }
        size_t length = word % (RFS_MAX_PACKET_SIZE + 1u);
        if (length > size - at) {
            length = size - at;
        }
        const rfs_frame_result result = fuzz::feed_packet(data + at, static_cast<uint16_t>(length));
        at += length;
        if (result != RFS_FRAME_OK) {
            fuzz::fail("a well-framed packet of %zu bytes got result %d", length, result);
        }
        fuzz::check_exchange(assembler_state().received, fuzz::take_output());
    }
    fuzz::end_input();
    return 0;
}
