// SPDX-License-Identifier: MIT
#include "peer/hex.h"

#include <cstdio>
#include <stdexcept>

namespace peer {
namespace {

// Converts between raw bytes and readable text. parse_hex walks the text byte by byte and throws
// at the first thing that is not a digit pair, a separator or a prefix; format_hex prints the
// pairs back. escape_bytes asks printable_utf8_length at each non-ASCII byte whether a whole
// character can be copied, and quote_bytes cuts its input to the limit before escaping it.
int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == ':';
}

} // namespace

bytes parse_hex(const std::string& text) {
    bytes out;
    size_t i = 0;
    while (i < text.size()) {
        if (is_separator(text[i])) {
            ++i;
            continue;
        }
        // Tested before every pair, so each byte may have its own prefix. It cannot swallow data,
        // as 'x' is not a hex digit.
        if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            i += 2;
        }
        if (i >= text.size()) {
            throw std::invalid_argument("\"0x\" without digits at the end");
        }
        // A pair may not span a separator: "F 5" fails at offset 0 rather than reading as F5.
        if (i + 1 >= text.size() || is_separator(text[i + 1])) {
            throw std::invalid_argument("odd number of hex digits at \"" + text.substr(i, 1) +
                                        "\" (offset " + std::to_string(i) + ")");
        }
        const int high = digit_value(text[i]);
        const int low = digit_value(text[i + 1]);
        if (high < 0 || low < 0) {
            throw std::invalid_argument("not a hex byte: \"" + text.substr(i, 2) + "\"");
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    return out;
}

std::string format_hex(const uint8_t* data, size_t count, size_t limit) {
    std::string out;
    const size_t shown = count < limit ? count : limit;
    for (size_t i = 0; i < shown; ++i) {
        char pair[4];
        snprintf(pair, sizeof pair, "%02X", data[i]);
        if (i != 0) {
            out += ' ';
        }
        out += pair;
    }
    if (shown < count) {
        out += " ... (" + std::to_string(count) + " bytes)";
    }
    return out;
}

namespace {

// The length of the well-formed UTF-8 sequence of a printable character that
// starts at data[i], or 0: a stray or overlong byte, a surrogate, a code point
// past U+10FFFF, or one of the C1 controls (U+0080 to U+009F), which some
// terminals obey as they obey ESC.
size_t printable_utf8_length(const uint8_t* data, size_t count, size_t i) {
    const uint8_t lead = data[i];
    size_t length = 0;
    uint32_t code = 0;
    // C0 and C1 could only begin overlong forms, and leads from F5 up would pass U+10FFFF, so
    // neither range is accepted.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07U;
    } else {
        return 0;
    }
    if (count - i < length) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((data[i + k] & 0xC0U) != 0x80U) {
            return 0;
        }
        code = (code << 6) | (data[i + k] & 0x3FU);
    }
    // Smallest code point for each length, indexed by length. E0 80 80 decodes to 0, below 0x800,
    // and is refused as overlong; C2 85 gives 0x85 and falls to the 0xA0 test, while C3 A9 gives
    // 0xE9 and passes.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
        code < 0xA0) {
        return 0;
    }
    return length;
}

} // namespace

size_t shown_as_is(const uint8_t* data, size_t count, size_t at) {
    const uint8_t c = data[at];
    if (c >= 0x20 && c < 0x7F) {
        return 1;
    }
    return c >= 0x80 ? printable_utf8_length(data, count, at) : 0;
}

std::string escape_bytes(const uint8_t* data, size_t count, char also) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t c = data[i];
        if (c == '\\' || (also != '\0' && c == static_cast<uint8_t>(also))) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (const size_t length = shown_as_is(data, count, i)) {
            out.append(reinterpret_cast<const char*>(data + i), length);
            i += length - 1;
        } else {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        }
    }
    return out;
}

std::string quote_bytes(const uint8_t* data, size_t count, size_t limit) {
    // The limit counts input bytes, not escaped characters. A UTF-8 character split by the cut
    // comes out as \xHH escapes, because escape_bytes sees only the shown part.
    const size_t shown = count < limit ? count : limit;
    std::string out = "\"" + escape_bytes(data, shown, '"') + "\"";
    if (shown < count) {
        out += "... (" + std::to_string(count) + " bytes)";
    }
    return out;
}

} // namespace peer
