// SPDX-License-Identifier: MIT
// The C client's side of a hostile channel: its incremental reply parser and
// its reply decoders, fed arbitrary bytes as the answer to a request.
//
// Input: cmd selector | split seed | tag | stream...
//   cmd selector  picks a command of protocol/'s table (modulo its rows)
//   split seed    how the stream is cut into the pieces the link delivers
//   tag           the tag (or descriptor) the request carried
//   stream        everything the "service" writes back
//
// Each input is judged three ways that must agree: the parser fed whole, the
// parser fed in the seed's pieces, and a judge written here from the
// protocol's rules, non-incrementally. Then the stream is served to the
// command's rfs_ call through a transport of memory: whatever the result,
// it must be one of the codes the call may give, and a call that succeeds
// must have decoded exactly what the judge says the reply carries. Buffers
// are exact-size heap blocks, so ASan sees any byte outside them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/rfs_client.h"
#include "fuzz/client_calls.h"

namespace {

[[noreturn]] void fail(const char* what, int got, int expected) {
    fprintf(stderr, "fuzz check failed: %s: got %d (%s), expected %d (%s)\n", what, got,
            rfs_result_name(got), expected, rfs_result_name(expected));
    abort();
}

// The protocol's rules for "OK" plus one reply frame, on the whole stream.
int judge_stream(const uint8_t* s, size_t n) {
    for (size_t i = 0; i < RFS_FRAME_ACK_SIZE; ++i) {
        if (i == n) {
            return RFS_MORE;
        }
        if (s[i] != static_cast<uint8_t>(RFS_FRAME_ACK[i])) {
            return RFS_BAD_ACK;
        }
    }
    const uint8_t* frame = s + RFS_FRAME_ACK_SIZE;
    const size_t have = n - RFS_FRAME_ACK_SIZE;
    if (have < RFS_FRAME_HEAD_SIZE) {
        return RFS_MORE;
    }
    const size_t length = size_t{frame[1]} << 8 | frame[2];
    if (frame[0] != 0xF5 || frame[3] != 0xF5 || length < 8 || length > 1494) {
        return RFS_BAD_FRAME;
    }
    if (have < length + 6) {
        return RFS_MORE;
    }
    if (frame[4 + length + 1] != 0xF6) {
        return RFS_BAD_FRAME;
    }
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i) {
        sum += frame[4 + i];
    }
    if (frame[4 + length] != (sum & 0xFF)) {
        return RFS_BAD_CHECKSUM;
    }
    return have > length + 6 ? RFS_STRAY_BYTES : RFS_OK;
}

// The header checks, from the protocol's tables.
int judge_header(const uint8_t* packet, uint8_t cmd, int32_t sent_fd) {
    const bool descriptor = cmd >= 1 && cmd <= 7;
    if (packet[0] != 1) {
        return RFS_BAD_KIND;
    }
    if (packet[1] != (descriptor ? 0x01 : 0x11)) {
        return RFS_BAD_ORIGIN;
    }
    if (packet[2] != cmd) {
        return RFS_BAD_CMD;
    }
    const int32_t echo = static_cast<int32_t>(
        static_cast<uint32_t>(packet[4]) | static_cast<uint32_t>(packet[5]) << 8 |
        static_cast<uint32_t>(packet[6]) << 16 | static_cast<uint32_t>(packet[7]) << 24);
    const int32_t expected = descriptor ? sent_fd : static_cast<int8_t>(sent_fd & 0xFF);
    if (echo != expected) {
        return RFS_BAD_FD;
    }
    if (packet[3] != 0x00 && packet[3] != 0xFF) {
        return RFS_BAD_STATUS;
    }
    return packet[3] == 0 ? RFS_OK : RFS_FAILED;
}

int parse(const uint8_t* stream, size_t n, uint8_t seed, std::vector<uint8_t>& frame) {
    rfs_parser parser;
    rfs_parser_begin(&parser, frame.data());
    int result = RFS_MORE;
    size_t at = 0;
    unsigned state = seed;
    while (at < n) {
        state = state * 1103515245u + 12345u;
        const size_t piece = seed == 0 ? n - at : 1 + (state >> 16) % 64;
        const size_t take = piece < n - at ? piece : n - at;
        result = rfs_parser_feed(&parser, stream + at, take);
        at += take;
    }
    return result;
}

// A link that delivers the stream in the seed's pieces, then silence.
struct memory_link {
    const uint8_t* stream;
    size_t size;
    size_t at;
    unsigned state;
    bool written;
};

int32_t link_write(void* user, const uint8_t*, size_t count) {
    static_cast<memory_link*>(user)->written = true;
    return static_cast<int32_t>(count);
}

int32_t link_read(void* user, uint8_t* buffer, size_t room, uint32_t) {
    auto* link = static_cast<memory_link*>(user);
    if (!link->written || link->at == link->size) {
        return 0; // nothing stale before the request; silence after the stream
    }
    link->state = link->state * 1103515245u + 12345u;
    size_t take = 1 + (link->state >> 16) % 97;
    take = take < room ? take : room;
    take = take < link->size - link->at ? take : link->size - link->at;
    memcpy(buffer, link->stream + link->at, take);
    link->at += take;
    return static_cast<int32_t>(take);
}

// What a call says for a stream the judge rates `result`: once its request
// is out, a descriptor command that takes no answer (or a malformed one)
// leaves the file's position unknown.
int as_called(uint8_t cmd, int result) {
    const bool answered = result == RFS_OK || result == RFS_FAILED;
    return rfs_is_descriptor_command(cmd) && !answered ? RFS_POSITION_UNKNOWN : result;
}

// The call of cmd (fuzz/client_calls.h), its result, and for answered calls
// a check of what it decoded against the reply packet.
void call_command(rfs_client* client, uint8_t cmd, int32_t fd, const uint8_t* packet,
                  uint16_t data_length, int expected, int stray_expected) {
    const uint8_t* data = packet + RFS_PACKET_HEADER_SIZE;
    const client_calls::outcome called = client_calls::call(client, cmd, fd);
    if (!called.known) {
        fprintf(stderr,
                "fuzz check failed: cmd %u is a command of protocol/'s table, and "
                "fuzz/client_calls.h has no call for it\n",
                cmd);
        abort();
    }
    const int result = called.result;
    const bool answered = result == RFS_OK || result == RFS_FAILED;
    if (answered && cmd == RFS_CMD_READ &&
        (called.bytes.size() != data_length || called.bytes.size() > client_calls::READ_COUNT ||
         (!called.bytes.empty() && memcmp(called.bytes.data(), data, called.bytes.size()) != 0))) {
        fail("read took other bytes than the reply carries", result, expected);
    }
    if (answered && cmd == RFS_CMD_LIST &&
        (!called.terminated ||
         (!called.bytes.empty() && memcmp(called.bytes.data(), data, called.bytes.size()) != 0))) {
        fail("list entry name not the reply's", result, expected);
    }
    if (answered && cmd == RFS_CMD_CHDIR && !called.terminated) {
        fail("chdir path not terminated", result, expected);
    }
    // Until the reply is whole and its header right, the call says what the
    // judge says (as a descriptor command says it); after that it may still
    // refuse the data (RFS_BAD_DATA, or RFS_BAD_STATUS for an open answered
    // with status 0).
    // Bytes behind the frame are stray when they come in the read that
    // completes it; in a later read the call has already returned.
    if (stray_expected != 0 && result == as_called(cmd, RFS_STRAY_BYTES)) {
        return;
    }
    if (expected != RFS_OK && expected != RFS_FAILED) {
        if (result != as_called(cmd, expected)) {
            fail("the call's result", result, as_called(cmd, expected));
        }
    } else if (result != expected && result != as_called(cmd, RFS_BAD_DATA) &&
               !(cmd == RFS_CMD_OPEN && (result == RFS_BAD_STATUS || result == RFS_OK))) {
        fail("the call's result on a good reply", result, expected);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 3) {
        return 0;
    }
    const uint8_t cmd = RFS_COMMANDS[input[0] % RFS_COMMAND_COUNT].code;
    const uint8_t seed = input[1];
    const uint8_t tag = input[2];
    const uint8_t* stream = input + 3;
    const size_t n = size - 3;

    std::vector<uint8_t> frame(RFS_MAX_FRAME_SIZE);
    const int whole = parse(stream, n, 0, frame);
    const int pieces = parse(stream, n, seed, frame);
    const int judged = judge_stream(stream, n);
    if (whole != judged) {
        fail("parser fed whole", whole, judged);
    }
    if (pieces != judged) {
        fail("parser fed in pieces", pieces, judged);
    }
    int expected = judged == RFS_MORE ? RFS_NO_REPLY : judged;
    if (judged == RFS_MORE && n < RFS_FRAME_ACK_SIZE) {
        expected = RFS_NO_ACK;
    }
    // A whole frame is in the stream: its header decides what the call says.
    const bool whole_frame = judged == RFS_OK || judged == RFS_STRAY_BYTES;
    const uint8_t* packet = stream + RFS_FRAME_ACK_SIZE + RFS_FRAME_HEAD_SIZE;
    uint16_t data_length = 0;
    if (whole_frame) {
        const uint16_t length = static_cast<uint16_t>(stream[3] << 8 | stream[4]);
        expected = judge_header(packet, cmd, tag);
        data_length = static_cast<uint16_t>(length - RFS_PACKET_HEADER_SIZE);
        const int checked = rfs_check_reply(packet, length, cmd, tag);
        if (checked != expected) {
            fail("rfs_check_reply", checked, expected);
        }
    }

    memory_link link{stream, n, 0, seed, false};
    const rfs_transport transport{&link, link_write, link_read, nullptr, 0, nullptr, nullptr};
    auto* client = static_cast<rfs_client*>(malloc(sizeof(rfs_client)));
    rfs_init(client, &transport);
    rfs_assume_fresh_link(client); // the stream is one exchange's answer
    rfs_set_timeout(client, 1);
    rfs_set_next_tag(client, tag);
    call_command(client, cmd, tag, packet, data_length, expected,
                 judged == RFS_STRAY_BYTES ? RFS_STRAY_BYTES : 0);
    free(client);
    return 0;
}
