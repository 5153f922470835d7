// SPDX-License-Identifier: MIT
// Splits a command line into words the way a shell user expects: blanks
// separate, '...' and "..." quote, a backslash escapes the next character.
#pragma once

#include <string>
#include <vector>

namespace peer_tool {

// Throws std::invalid_argument on an unterminated quote or a trailing
// backslash.
std::vector<std::string> split_words(const std::string& line);

} // namespace peer_tool
