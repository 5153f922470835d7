// SPDX-License-Identifier: MIT
// The frame assembler fed arbitrary sequences of reads, judged read by read
// against a reference model of its state table.
//
// Input: records, each a little-endian 16-bit word W then bytes.
//   W == 0xFFFF   a failed read: the count reaches the assembler as 65535 and
//                 the read buffer keeps what earlier reads left in it
//   otherwise     a read of W % 1501 bytes (fewer when the input ends first)
// The read buffer is modelled as the main loop's: 1500 bytes, zeroed once at
// start, every read filling it from its first byte.
//
// Completed frames of kind 1 are dispatched to the real handlers, so their
// replies are checked too and the tree is restored after them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "channel/file_packet.h"
#include "fuzz/fuzz_channel.h"
#include "fuzz/fuzz_root.h"
#include "service/frame.h"

namespace {

constexpr uint16_t FAILED_READ_WORD = 0xFFFF;
constexpr uint16_t FAILED_READ_COUNT = 65535; // a read of -1 as the loop hands it on
constexpr size_t RECORD_HEAD_SIZE = 2;

// The assembler as the protocol describes it, kept apart from the one under
// test: its result for each read and its pending state afterwards.
struct reference_assembler {
    bool pending = false;
    uint16_t length = 0;
    uint16_t accumulated = 0;
    uint8_t stored[RFS_MAX_PACKET_SIZE + 2] = {};

    // A declared length that passes the protocol's limit but cannot be stored
    // is refused in a way of the implementer's choosing.
    static constexpr int ANY_REFUSAL = -1;

    int complete() {
        accumulated = 0;
        if (stored[length + 1] != RFS_FRAME_END) {
            return RFS_FRAME_BAD_END;
        }
        if (stored[length] != rfs_checksum8(stored, length)) {
            return RFS_FRAME_BAD_CHECKSUM;
        }
        return RFS_FRAME_OK;
    }

    int judge(const uint8_t* bytes, uint16_t count) {
        if (!pending) {
            if (count <= RFS_FRAME_HEAD_SIZE + 1) {
                return RFS_FRAME_TOO_SHORT;
            }
            if (bytes[RFS_FRAME_HEAD_START] != RFS_FRAME_START) {
                return RFS_FRAME_BAD_START;
            }
            if (bytes[RFS_FRAME_HEAD_MARK] != RFS_FRAME_START) {
                return RFS_FRAME_BAD_MARK;
            }
            const uint16_t declared = static_cast<uint16_t>(bytes[RFS_FRAME_HEAD_LENGTH_HIGH] << 8 |
                                                            bytes[RFS_FRAME_HEAD_LENGTH_LOW]);
            if (declared > RFS_FRAME_LENGTH_LIMIT) {
                return RFS_FRAME_BAD_LENGTH;
            }
            if (declared > RFS_MAX_PACKET_SIZE) {
                return ANY_REFUSAL;
            }
            length = declared;
            if (count <= length + 5u) {
                pending = true;
                accumulated = static_cast<uint16_t>(count - RFS_FRAME_HEAD_SIZE);
                memcpy(stored, bytes + RFS_FRAME_HEAD_SIZE, accumulated);
                return RFS_FRAME_PENDING;
            }
            if (count == length + 6u) {
                memcpy(stored, bytes + RFS_FRAME_HEAD_SIZE, length + 2u);
                return complete();
            }
            return RFS_FRAME_OVERRUN;
        }
        if (uint32_t{accumulated} + count > length + 2u) {
            pending = false;
            length = 0;
            accumulated = 0;
            return RFS_FRAME_OVERRUN;
        }
        memcpy(stored + accumulated, bytes, count);
        accumulated = static_cast<uint16_t>(accumulated + count);
        if (accumulated != length + 2u) {
            return RFS_FRAME_PENDING;
        }
        pending = false;
        return complete();
    }
};

uint8_t read_buffer[RFS_CHANNEL_READ_SIZE];

void check_read(reference_assembler& model, uint16_t count) {
    const int expected = model.judge(read_buffer, count);
    const rfs_frame_result result = assemble_frame(read_buffer, count);
    if (expected == reference_assembler::ANY_REFUSAL) {
        if (result == RFS_FRAME_OK || result == RFS_FRAME_PENDING || assembler_state().pending) {
            fuzz::fail("an unstorable length was not refused (result %d)", result);
        }
    } else if (result != expected || assembler_state().pending != model.pending ||
               (model.pending && assembler_state().accumulated != model.accumulated)) {
        fuzz::fail("read of %u bytes: result %d (expected %d), pending %d/%d, accumulated %u/%u",
                   count, result, expected, assembler_state().pending, model.pending,
                   assembler_state().accumulated, model.accumulated);
    }
    const fuzz::channel_output output = fuzz::take_output();
    if (result != RFS_FRAME_OK) {
        if (output.acknowledged || !output.replies.empty()) {
            fuzz::fail("result %d, yet the service wrote to the channel", result);
        }
        return;
    }
    if (assembler_state().received.length != model.length) {
        fuzz::fail("completed packet length %u, declared %u", assembler_state().received.length,
                   model.length);
    }
    fuzz::check_exchange(assembler_state().received, output);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::enter_fuzz_root(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::require_inside_root();
    fuzz::begin_input();
    memset(read_buffer, 0, sizeof read_buffer);
    reference_assembler model;
    size_t at = 0;
    while (at + RECORD_HEAD_SIZE <= size) {
        const uint16_t word = rfs_load_le16(data + at);
        at += RECORD_HEAD_SIZE;
        if (word == FAILED_READ_WORD) {
            check_read(model, FAILED_READ_COUNT);
            continue;
        }
        size_t count = word % (RFS_CHANNEL_READ_SIZE + 1u);
        if (count > size - at) {
            count = size - at;
        }
        memcpy(read_buffer, data + at, count);
        at += count;
        check_read(model, static_cast<uint16_t>(count));
    }
    fuzz::end_input();
    return 0;
}
