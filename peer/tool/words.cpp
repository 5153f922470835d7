// SPDX-License-Identifier: MIT
#include "peer/tool/words.h"

#include <cstring>
#include <stdexcept>

namespace peer_tool {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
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

// Never throws on an unfinished line. It records how the line ended, so that split_words can
// refuse it while last_word still uses it.
line_reading read_line(const std::string& line) {
    line_reading reading;
    // Both references point into the returned reading, so the scanner's state after the last
    // character is also its report.
    char& quote = reading.open_quote;
    bool& in_word = reading.ends_in_word;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
                // Inside "..." the backslash is dropped before any character, so "a\nb" reads as
                // anb. One that ends the line has nothing to escape and is kept as text by the
                // branch below.
                reading.words.back().text += line[++i];
            } else {
                reading.words.back().text += c;
            }
            continue;
        }
        if (is_blank(c)) {
            in_word = false;
            continue;
        }
        // The word begins before its first character is examined, so '' makes an empty word, and
        // start is the index of an opening quote or backslash. This also guarantees that
        // words.back() exists while a quote is open.
        if (!in_word) {
            in_word = true;
            reading.words.push_back(partial_word{i, std::string(), 0});
        }
        std::string& word = reading.words.back().text;
        // A quote does not end the word around it: a'b c'd reads as the single word ab cd.
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\') {
            if (i + 1 < line.size()) {
                // Stepping over the escaped character here keeps it from being taken for a blank
                // or a quote.
                word += line[++i];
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

// The surrounding quotes are not added; the caller has already typed the opening one.
std::string quoted_for_words(const std::string& text, char quote) {
    std::string typed;
    for (const char c : text) {
        if (quote == '\'') {
            // For example, it's becomes it'\''s.
            typed += c == '\'' ? std::string("'\\''") : std::string(1, c);
            continue;
        }
        const char* const special = quote == '"' ? "\"\\" : " \t\r\n'\"\\*?[]";
        // strchr also finds the terminating NUL of the list, so a NUL in the text must be excluded
        // by hand.
        if (std::strchr(special, c) != nullptr && c != 0) {
            typed += '\\';
        }
        typed += c;
    }
    return typed;
}

} // namespace peer_tool
