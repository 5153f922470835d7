// SPDX-License-Identifier: MIT
// Hexadecimal text for bytes, as the tool reads and prints them.
#pragma once

#include <string>

#include "peer/frame_codec.h"

namespace peer {

// "F5 00 09 f5", "F50009F5", "0xF5,0x00": digits in pairs, with any of
// space, ',', ':' or a "0x" prefix between bytes. Throws std::invalid_argument
// naming the offending text.
bytes parse_hex(const std::string& text);
// "F5 00 09 F5"; at most `limit` bytes, then " ... (N bytes)".
std::string format_hex(const uint8_t* data, size_t count, size_t limit = SIZE_MAX);
inline std::string format_hex(const bytes& data, size_t limit = SIZE_MAX) {
    return format_hex(data.data(), data.size(), limit);
}
// Bytes as a C-like quoted string: printable ASCII as is, the rest \xHH.
std::string quote_bytes(const uint8_t* data, size_t count, size_t limit = 64);
inline std::string quote_bytes(const bytes& data, size_t limit = 64) {
    return quote_bytes(data.data(), data.size(), limit);
}

} // namespace peer
