// SPDX-License-Identifier: MIT
#include "peer/tool/words.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "peer/hex.h"

namespace peer_tool {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Reads the escape at line[i] (a backslash with something after it) into
// word and returns the index of its last character: "\xHH" is the byte HH,
// as names are printed; any other character after the backslash is itself.
size_t read_escape(const std::string& line, size_t i, std::string& word) {
    if (line[i + 1] == 'x' && i + 3 < line.size()) {
        const int high = hex_digit(line[i + 2]);
        const int low = hex_digit(line[i + 3]);
        if (high >= 0 && low >= 0) {
            word += static_cast<char>(high * 16 + low);
            return i + 3;
        }
    }
    word += line[i + 1];
    return i + 1;
}

} // namespace

namespace {

// One reading of a line by the word rules, shared by the finished line and
// the line still being typed.
struct line_reading {
    std::vector<partial_word> words; // each with its start and its text as read
    char open_quote = 0;             // the quote still open at the end, or 0
    bool trailing_backslash = false; // the line ends in a backslash that escapes nothing
    bool ends_in_word = false;       // the last character belongs to a word
};

line_reading read_line(const std::string& line) {
    line_reading reading;
    char& quote = reading.open_quote;
    bool& in_word = reading.ends_in_word;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
                i = read_escape(line, i, reading.words.back().text);
            } else {
                reading.words.back().text += c;
            }
            continue;
        }
        if (is_blank(c)) {
            in_word = false;
            continue;
        }
        if (!in_word) {
            in_word = true;
            reading.words.push_back(partial_word{i, std::string(), 0});
        }
        std::string& word = reading.words.back().text;
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\') {
            if (i + 1 < line.size()) {
                i = read_escape(line, i, word);
            } else {
                reading.trailing_backslash = true;
            }
        } else {
            word += c;
        }
    }
    return reading;
}

} // namespace

std::vector<std::string> split_words(const std::string& line) {
    const line_reading reading = read_line(line);
    if (reading.open_quote != 0) {
        throw std::invalid_argument(std::string("unterminated ") + reading.open_quote + " quote");
    }
    if (reading.trailing_backslash) {
        throw std::invalid_argument("a backslash at the end of the line");
    }
    std::vector<std::string> words;
    words.reserve(reading.words.size());
    for (const partial_word& word : reading.words) {
        words.push_back(word.text);
    }
    return words;
}

partial_word last_word(const std::string& line) {
    line_reading reading = read_line(line);
    // A closing quote leaves ends_in_word set, so a line ending in 'a b' still has that as its
    // last word. An empty line gives an empty word at 0.
    if (!reading.ends_in_word) {
        return partial_word{line.size(), std::string(), 0};
    }
    partial_word word = std::move(reading.words.back());
    word.open_quote = reading.open_quote;
    return word;
}

bool is_quoted_at(const std::string& line, size_t index) {
    char quote = 0;
    bool escaped = false;
    for (size_t i = 0; i < line.size() && i <= index; ++i) {
        if (i == index) {
            return quote != 0 || escaped;
        }
        const char c = line[i];
        if (escaped) {
            escaped = false;
        } else if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"') {
                escaped = true;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\') {
            escaped = true;
        }
    }
    return false;
}

std::string quoted_for_words(const std::string& text, char quote) {
    const auto* const bytes = reinterpret_cast<const uint8_t*>(text.data());
    std::string typed;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const size_t shown = peer::shown_as_is(bytes, text.size(), i);
        if (shown == 0) {
            // A byte names print as \xHH is written so, never raw: a control
            // byte would reach the terminal as the line is shown. Inside
            // '...' the quote closes around it.
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(bytes[i]));
            typed += quote == '\'' ? "'" + std::string(escape) + "'" : std::string(escape);
            continue;
        }
        if (shown > 1) {
            typed.append(text, i, shown);
            i += shown - 1;
            continue;
        }
        if (quote == '\'') {
            typed += c == '\'' ? std::string("'\\''") : std::string(1, c);
            continue;
        }
        const char* const special = quote == '"' ? "\"\\" : " '\"\\*?[]";
        if (std::strchr(special, c) != nullptr) {
            typed += '\\';
        }
        typed += c;
    }
    return typed;
}

} // namespace peer_tool
