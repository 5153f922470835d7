// SPDX-License-Identifier: MIT
// The service's channel inside a fuzzer: one end of a socket pair is
// channel_fd, the other is drained after every read the service judged, and
// what came out is held against the protocol's rules for the request.
#pragma once

#include <cstdint>
#include <vector>

#include "channel/file_packet.h"
#include "service/frame.h"

namespace fuzz {

// Prints "fuzz check failed: ..." and aborts, so libFuzzer keeps the input.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Creates the socket pair and makes one end the service's channel_fd.
void open_channel();

struct reply_frame {
    uint8_t kind;
    uint8_t origin;
    uint8_t cmd;
    int8_t status;
    int32_t fd;
    std::vector<uint8_t> data;
};

struct channel_output {
    bool acknowledged; // began with "OK"
    std::vector<reply_frame> replies;
};

// Everything the service wrote since the last call, parsed. Bytes that are
// neither the acknowledgement nor a well-formed reply frame fail the input.
channel_output take_output();

// Holds the output of one completed frame against the request it carried:
// which requests must, may or must not be answered, and what each reply's
// header and data must look like. Fails the input on any breach.
void check_exchange(const file_packet& request, const channel_output& output);

// One whole frame around the packet bytes, handed to the assembler as one
// read (the assembler must be idle). Returns the assembler's result.
rfs_frame_result feed_packet(const uint8_t* packet, uint16_t length);

// True when the last list reply returned an entry, so the service's listing
// stream may still be open.
bool listing_walk_open();
// Continues the walk in progress until the service reports its end, so the
// listing stream is closed before the next input.
void finish_listing_walk();

} // namespace fuzz
