// SPDX-License-Identifier: MIT
#include "fuzz/fuzz_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/channel.h"
#include "fuzz/fuzz_root.h"
#include "handles/client_descriptors.h"
#include "handles/descriptor_io.h"
#include "handles/open_close.h"
#include "paths/path_rules.h"
#include "protocol/records.h"
#include "service/main_loop.h"

namespace fuzz {
namespace {

// The fuzzer's end of the channel, -1 until open_channel() has run. take_output() reads only from
// here, and on -1 its read would fail and look just like a silent service, so the channel has to
// be opened before the first frame is fed.
int peer_end = -1;
// Written only by note_walk() after a list reply that passed its checks, and used by
// finish_listing_walk() as its loop condition. It mirrors what the replies said, not the service's
// own state.
bool walk_open = false;

// The chdir reply: at most 129 characters of working directory and '/', then
// the NUL, which the data length counts.
constexpr size_t CHDIR_ANSWER_LIMIT = RFS_PATH_ARG_MAX + 2;

constexpr const char WALK_FINISH_PATH[] = "/cache/ufs";

// check_exchange() turns these into a reply count: never means 0, always means 1, and optional
// accepts either. More than one reply fails under all three.
enum class answer { never, always, optional };

bool path_length_valid(uint16_t length) {
    return length >= 1 && length <= RFS_PATH_ARG_MAX;
}

// Which requests the protocol answers. The dispatcher's refusals and codes
// without a handler never get a reply; a few handlers stay silent on a bad
// data length; ftrunc with fewer than 4 bytes is the implementer's choice.
answer expected_answer(const file_packet& request) {
    // This has to come before packet_data_length(): a packet shorter than its header has no data
    // length to judge.
    if (request.length < RFS_PACKET_HEADER_SIZE || (request.origin & RFS_ORIGIN_CLIENT_MASK) != 0) {
        return answer::never;
    }
    const uint16_t length = packet_data_length(request);
    switch (request.cmd) {
    // The length must match exactly, so a read request with extra bytes is expected to stay silent
    // just like one that is too short.
    case RFS_CMD_READ:
        return length == RFS_READ_REQUEST_SIZE ? answer::always : answer::never;
    case RFS_CMD_REMOVE:
    case RFS_CMD_STAT:
    case RFS_CMD_STATFS:
        return path_length_valid(length) ? answer::always : answer::never;
    case RFS_CMD_FTRUNC:
        return length >= RFS_FTRUNC_REQUEST_SIZE ? answer::always : answer::optional;
    case RFS_CMD_CLOSE:
    case RFS_CMD_WRITE:
    case RFS_CMD_LSEEK:
    case RFS_CMD_FSIZE:
    case RFS_CMD_FLUSH:
    case RFS_CMD_OPEN:
    case RFS_CMD_PATH_FSIZE:
    case RFS_CMD_MOVE:
    case RFS_CMD_LIST:
    case RFS_CMD_FIND:
    case RFS_CMD_CHDIR:
    case RFS_CMD_MKDIR:
        return answer::always;
    default:
        // A code in the protocol's table that has no case above stops the run instead of passing
        // as "never answered". The probe loop in open_channel() relies on this to find a forgotten
        // command at startup.
        if (rfs_find_command(request.cmd) != nullptr) {
            fail("cmd %u is a command of protocol/'s table, and this judge has no rule for "
                 "when it is answered",
                 request.cmd);
        }
        return answer::never; // a code without a command: nothing but sync()
    }
}

// Also true for an empty vector, so callers check the size first where an empty reply would be
// wrong.
bool all_zero(const std::vector<uint8_t>& data) {
    return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
}

// Reads the value without looking at the size; each case below calls expect_size() first, which
// does not return on a mismatch.
int32_t value_of(const reply_frame& reply) {
    return rfs_load_le32_signed(reply.data.data());
}

void expect_size(const reply_frame& reply, size_t size) {
    if (reply.data.size() != size) {
        fail("cmd %u replied with %zu data bytes, expected %zu", reply.cmd, reply.data.size(),
             size);
    }
}

// What each command's reply data must look like, on success and on failure.
void check_reply_data(const file_packet& request, const reply_frame& reply) {
    const bool ok = reply.status == RFS_STATUS_OK;
    const uint16_t request_length = packet_data_length(request);
    switch (request.cmd) {
    case RFS_CMD_CLOSE:
    case RFS_CMD_FLUSH:
    case RFS_CMD_REMOVE:
    case RFS_CMD_MOVE:
    case RFS_CMD_FIND:
    case RFS_CMD_MKDIR:
        expect_size(reply, 0);
        break;
    case RFS_CMD_READ: {
        // The count comes from the request and is capped at what one packet can carry, so a huge
        // count does not loosen the check. A successful read may return fewer bytes than asked,
        // even none; a failed one must carry no data.
        const uint32_t count =
            std::min<uint32_t>(rfs_load_le32(request.data + RFS_READ_COUNT), RFS_MAX_PACKET_DATA);
        if (ok ? reply.data.size() > count : !reply.data.empty()) {
            fail("read of %u bytes replied status %d with %zu bytes", count, reply.status,
                 reply.data.size());
        }
        break;
    }
    case RFS_CMD_WRITE:
        expect_size(reply, RFS_VALUE_REPLY_SIZE);
        // Status and value must agree: OK exactly when at least one byte was written. For a
        // request of 10 data bytes, OK needs a value from 1 to 10, and a failure needs 0 or less.
        // A write of no bytes can therefore only be answered as failed.
        if (ok != (value_of(reply) > 0) || value_of(reply) > static_cast<int32_t>(request_length)) {
            fail("write of %u bytes replied status %d with value %d", request_length, reply.status,
                 value_of(reply));
        }
        break;
    case RFS_CMD_LSEEK:
        expect_size(reply, RFS_VALUE_REPLY_SIZE);
        // A failed seek carries 0, which is also a valid position, so only the status tells the
        // two apart.
        if (ok ? value_of(reply) < 0 : value_of(reply) != 0) {
            fail("lseek replied status %d with value %d", reply.status, value_of(reply));
        }
        break;
    case RFS_CMD_FSIZE:
        expect_size(reply, RFS_VALUE_REPLY_SIZE);
        if (value_of(reply) < 0) {
            fail("fsize replied a negative size %d", value_of(reply));
        }
        break;
    case RFS_CMD_FTRUNC:
        expect_size(reply, RFS_VALUE_REPLY_SIZE);
        if (value_of(reply) != 0) {
            fail("ftrunc replied value %d", value_of(reply));
        }
        break;
    case RFS_CMD_OPEN: {
        expect_size(reply, RFS_VALUE_REPLY_SIZE);
        const int32_t fd = value_of(reply);
        if (reply.status != RFS_STATUS_FAILED) {
            fail("open replied status %d; its status is always -1", reply.status);
        }
        // The value carries the outcome here, since the status is the same either way. The lookup
        // asks the service's live descriptor record, so the reply has to be judged before another
        // request can close that descriptor.
        if (fd < RFS_OPEN_FAILED || (fd >= 0 && !is_client_descriptor(fd))) {
            fail("open handed out %d, which is not a recorded client descriptor", fd);
        }
        break;
    }
    case RFS_CMD_PATH_FSIZE:
        expect_size(reply, RFS_VALUE_REPLY_SIZE);
        if (!ok && value_of(reply) != -1) {
            fail("path fsize failed with value %d", value_of(reply));
        }
        break;
    case RFS_CMD_STATFS:
    case RFS_CMD_STAT:
    case RFS_CMD_LIST: {
        const size_t size = request.cmd == RFS_CMD_STATFS ? RFS_STATFS_RECORD_SIZE
                            : request.cmd == RFS_CMD_STAT ? RFS_STAT_RECORD_SIZE
                                                          : RFS_LIST_ENTRY_SIZE;
        expect_size(reply, size);
        if (!ok && !all_zero(reply.data)) {
            fail("cmd %u failed with a record that is not all zero", request.cmd);
        }
        // An all-zero entry marks the end of the listing, and note_walk() depends on that. An
        // entry with no name but other fields set would be neither an entry nor the end.
        if (request.cmd == RFS_CMD_LIST && reply.data[RFS_LIST_ENTRY_NAME] == 0 &&
            !all_zero(reply.data)) {
            fail("list entry with an empty name but other fields set");
        }
        break;
    }
    case RFS_CMD_CHDIR: {
        const auto& text = reply.data;
        // memchr finds the first NUL, which must also be the last byte: "/a" plus one NUL passes,
        // while a second NUL behind it fails because the first is then no longer at the end. The
        // empty test comes first in the condition below so that back() is not called on an empty
        // vector.
        const void* nul = text.empty() ? nullptr : memchr(text.data(), 0, text.size());
        if (text.empty() || text.size() > CHDIR_ANSWER_LIMIT || nul != &text.back()) {
            fail("chdir reply of %zu bytes is not one NUL-terminated string", text.size());
        }
        break;
    }
    default:
        fail("cmd %u was answered, and this judge has no rule for its reply data", request.cmd);
    }
}

void note_walk(const file_packet& request, const reply_frame& reply) {
    if (request.cmd != RFS_CMD_LIST || reply.status != RFS_STATUS_OK) {
        return; // a refusal leaves the walk as it was
    }
    // A successful all-zero entry is the end of the walk; any other successful entry means there
    // may be more to come.
    walk_open = !all_zero(reply.data);
}

} // namespace

void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "fuzz check failed: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    abort();
}

void open_channel() {
    // A command the judge has no rule for fails before the first input.
    for (const rfs_command_info& command : RFS_COMMANDS) {
        // Zeroed origin and a length of just the header get the probe past the refusal test and
        // into the switch. The answer is ignored; only the default case's failure matters.
        file_packet probe{};
        probe.length = RFS_PACKET_HEADER_SIZE;
        probe.cmd = command.code;
        expected_answer(probe);
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        fprintf(stderr, "fuzz root: cannot create the channel's socket pair\n");
        exit(1);
    }
    // Non-blocking both ways: a reply is never waited for, only collected.
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    // Both ends move up to the harness's range, leaving the low numbers to the service, where
    // end_input() looks for descriptors left open. O_NONBLOCK belongs to the open socket, not to
    // the number, so it survives the move.
    set_channel_fd(move_to_harness_range(pair[0]));
    peer_end = move_to_harness_range(pair[1]);
}

channel_output take_output() {
    std::vector<uint8_t> bytes;
    uint8_t chunk[8192];
    ssize_t got;
    // The service handles a frame inside the assemble_frame() call, so all it wrote is already
    // queued here. The loop ends when the empty non-blocking socket returns -1.
    while ((got = read(peer_end, chunk, sizeof chunk)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    channel_output output{false, {}};
    size_t at = 0;
    // The acknowledgement is recognised only at the very start. A second "OK" further on is parsed
    // as a frame and fails on its start marker. No output at all is not an error here; the callers
    // decide whether silence was right.
    if (bytes.size() >= sizeof RFS_FRAME_ACK &&
        memcmp(bytes.data(), RFS_FRAME_ACK, sizeof RFS_FRAME_ACK) == 0) {
        output.acknowledged = true;
        at = sizeof RFS_FRAME_ACK;
    }
    while (at < bytes.size()) {
        const size_t left = bytes.size() - at;
        const uint8_t* frame = bytes.data() + at;
        // The size is tested first, so the head bytes are known to exist before they are read.
        if (left < RFS_FRAME_OVERHEAD || frame[RFS_FRAME_HEAD_START] != RFS_FRAME_START ||
            frame[RFS_FRAME_HEAD_MARK] != RFS_FRAME_START) {
            fail("%zu bytes on the channel that are no reply frame", left);
        }
        const size_t length =
            size_t{frame[RFS_FRAME_HEAD_LENGTH_HIGH]} << 8 | frame[RFS_FRAME_HEAD_LENGTH_LOW];
        // This bounds the length before it is used as an index: the checksum sits at
        // packet[length] and the end marker right behind it. A packet of 8 bytes needs 14 left, 4
        // for the head and 2 for the trailer.
        if (length < RFS_PACKET_HEADER_SIZE || length > RFS_MAX_PACKET_SIZE ||
            left < length + RFS_FRAME_OVERHEAD) {
            fail("reply frame declares %zu packet bytes with %zu on the channel", length, left);
        }
        const uint8_t* packet = frame + RFS_FRAME_HEAD_SIZE;
        if (packet[length] != rfs_checksum8(packet, static_cast<uint16_t>(length)) ||
            packet[length + 1] != RFS_FRAME_END) {
            fail("reply frame with a wrong checksum or end marker");
        }
        output.replies.push_back(
            reply_frame{packet[RFS_PACKET_KIND], packet[RFS_PACKET_ORIGIN], packet[RFS_PACKET_CMD],
                        static_cast<int8_t>(packet[RFS_PACKET_STATUS]),
                        rfs_load_le32_signed(packet + RFS_PACKET_FD),
                        std::vector<uint8_t>(packet + RFS_PACKET_HEADER_SIZE, packet + length)});
        at += length + RFS_FRAME_OVERHEAD;
    }
    return output;
}

void check_exchange(const file_packet& request, const channel_output& output) {
    if (!output.acknowledged) {
        fail("a completed frame was not acknowledged with \"OK\"");
    }
    // Frames of another kind are still acknowledged, but must get no reply.
    const answer expected =
        request.kind == RFS_KIND_FILE_PACKET ? expected_answer(request) : answer::never;
    const size_t count = output.replies.size();
    if (count > 1 || (expected == answer::always && count == 0) ||
        (expected == answer::never && count == 1)) {
        fail("cmd %u with %u data bytes got %zu replies", request.cmd,
             request.length >= RFS_PACKET_HEADER_SIZE ? packet_data_length(request) : 0u, count);
    }
    if (count == 0) {
        return;
    }
    const reply_frame& reply = output.replies.front();
    const bool descriptor = rfs_is_descriptor_command(request.cmd);
    // A descriptor command's reply echoes the request's descriptor; the others echo its fdpos
    // field, widened here so that both compare with the reply's 32-bit fd.
    const int32_t fd = descriptor ? packet_fd(request) : int32_t{packet_fdpos(request)};
    if (reply.kind != RFS_KIND_FILE_PACKET || reply.cmd != request.cmd ||
        reply.origin != (descriptor ? RFS_ORIGIN_DESCRIPTOR_REPLY : RFS_ORIGIN_PATH_REPLY) ||
        reply.fd != fd || (reply.status != RFS_STATUS_OK && reply.status != RFS_STATUS_FAILED)) {
        fail("cmd %u reply header kind %u origin 0x%02x cmd %u status %d fd %d", request.cmd,
             reply.kind, reply.origin, reply.cmd, reply.status, reply.fd);
    }
    // The data is checked before the walk is noted: a list reply with no data would count as all
    // zero and wrongly end the walk.
    check_reply_data(request, reply);
    note_walk(request, reply);
}

rfs_frame_result feed_packet(const uint8_t* packet, uint16_t length) {
    uint8_t frame[RFS_MAX_FRAME_SIZE];
    // The frame buffer holds the largest packet and no more, so this must precede the copy.
    if (length > RFS_MAX_PACKET_SIZE) {
        fail("harness asked to frame %u packet bytes", length);
    }
    frame[RFS_FRAME_HEAD_START] = RFS_FRAME_START;
    // The length is big-endian: 300 packet bytes give 0x01 and 0x2C, and the assembler is handed a
    // read of 306.
    frame[RFS_FRAME_HEAD_LENGTH_HIGH] = static_cast<uint8_t>(length >> 8);
    frame[RFS_FRAME_HEAD_LENGTH_LOW] = static_cast<uint8_t>(length);
    frame[RFS_FRAME_HEAD_MARK] = RFS_FRAME_START;
    memcpy(frame + RFS_FRAME_HEAD_SIZE, packet, length);
    frame[RFS_FRAME_HEAD_SIZE + length] = rfs_checksum8(packet, length);
    frame[RFS_FRAME_HEAD_SIZE + length + 1] = RFS_FRAME_END;
    return assemble_frame(frame, static_cast<uint16_t>(length + RFS_FRAME_OVERHEAD));
}

bool listing_walk_open() {
    return walk_open;
}

void finish_listing_walk() {
    constexpr size_t WALK_STEP_LIMIT = 100000;
    // The path goes out without its NUL, since the packet's length already delimits it: sizeof
    // minus 1 leaves 10 characters behind the header.
    uint8_t packet[RFS_PACKET_HEADER_SIZE + sizeof WALK_FINISH_PATH - 1] = {
        RFS_KIND_FILE_PACKET, RFS_ORIGIN_PATH, RFS_CMD_LIST, 0, 0, 0, 0, 0};
    memcpy(packet + RFS_PACKET_HEADER_SIZE, WALK_FINISH_PATH, sizeof WALK_FINISH_PATH - 1);
    // check_exchange() clears walk_open through note_walk() once the all-zero entry arrives. A
    // refused request leaves it set and is simply sent again, so the step limit turns a walk that
    // never ends into a failed input instead of a hang. With no walk open nothing is sent.
    for (size_t step = 0; walk_open; ++step) {
        if (step == WALK_STEP_LIMIT) {
            fail("the listing walk did not end after %zu steps", step);
        }
        if (feed_packet(packet, sizeof packet) != RFS_FRAME_OK) {
            fail("a well-framed list request was refused by the assembler");
        }
        const channel_output output = take_output();
        check_exchange(assembler_state().received, output);
        if (output.replies.empty()) {
            fail("list request got no reply");
        }
    }
}

} // namespace fuzz
