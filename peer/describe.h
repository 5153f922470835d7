// SPDX-License-Identifier: MIT
// Readable renderings of what crosses the channel: one line per packet for
// --verbose, and the field-by-field decoding with checks that `decode` and
// `raw` print.
#pragma once

#include <string>

#include "peer/frame_codec.h"

namespace peer {

// Board open() flags by name ("O_WRONLY|O_CREAT|O_TRUNC"); leftover bits in hex.
std::string open_flags_text(uint32_t flags);

// One line for a packet, request or reply, e.g.
// `find request, tag 3: path "x"` or `open reply, tag 5: descriptor 7`.
std::string summarize_packet(const bytes& packet);
// One line per element of an exchange's bytes: "OK", each frame's packet,
// stray bytes.
std::string summarize_stream(const bytes& stream);

struct decoding {
    std::string text; // several lines, each ending in '\n'
    bool ok = true;   // every check (markers, lengths, checksum, fields) passed
};
// Field by field: a run of "OK", frames and stray bytes as they come off the
// channel; or, when the bytes do not start like either, one bare packet.
decoding decode_bytes(const bytes& input);

} // namespace peer
