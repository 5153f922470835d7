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
// How many bytes from data[at] the escaping below shows as they are: 1 for
// printable ASCII (a backslash included, which it doubles), the length of a
// well-formed UTF-8 sequence of a printable character, 0 for a byte it
// writes as \xHH. Completion writes names by this rule too.
size_t shown_as_is(const uint8_t* data, size_t count, size_t at);
// Bytes as text that holds no control byte, for anything the board named
// that reaches a terminal or a log: printable ASCII and well-formed UTF-8 of
// printable characters as they are, a backslash doubled (and `also` escaped,
// when given), every other byte \xHH (C0 and C1 controls, DEL, stray bytes).
std::string escape_bytes(const uint8_t* data, size_t count, char also = '\0');
inline std::string escape_text(const std::string& text) {
    return escape_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
// Bytes as a C-like quoted string: escape_bytes with '"' escaped, in quotes.
std::string quote_bytes(const uint8_t* data, size_t count, size_t limit = 64);
inline std::string quote_bytes(const bytes& data, size_t limit = 64) {
    return quote_bytes(data.data(), data.size(), limit);
}

} // namespace peer
