// SPDX-License-Identifier: MIT
// Splits a command line into words the way a shell user expects: blanks
// separate, '...' and "..." quote, a backslash escapes the next character,
// and \xHH (outside '...') is the byte HH, as the tool prints a name's
// control bytes. Completion reads and writes words by the same rules.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace peer_tool {

// Throws std::invalid_argument on an unterminated quote or a trailing
// backslash.
std::vector<std::string> split_words(const std::string& line);

// The last word of a line that is still being typed: where it starts, what
// it says so far with its quotes and backslashes read, and the quote left
// open at the end (0 for none). A line that ends in a blank has an empty
// last word starting at its end.
struct partial_word {
    size_t start = 0;
    std::string text;
    char open_quote = 0;
};
partial_word last_word(const std::string& line);

// Whether the character at `index` of `line` is quoted or escaped, so that
// a blank there does not end a word.
bool is_quoted_at(const std::string& line, size_t index);

// What to type so that split_words reads `text` back, inside the quote
// `quote` (0 for none): outside quotes a backslash before every blank,
// quote, backslash and wildcard (*, ?, [ and ]); inside "..." before '"' and
// backslashes; inside '...' a quote closes, is escaped, and opens again.
// Every byte that printed names show as \xHH (peer::escape_bytes) is
// written \xHH, outside a '...' quote, so no control byte is ever typed.
std::string quoted_for_words(const std::string& text, char quote);

} // namespace peer_tool
