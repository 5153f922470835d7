// SPDX-License-Identifier: MIT
#include "peer/tool/words.h"

#include <stdexcept>

namespace peer_tool {

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
                word += line[++i];
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
            continue;
        }
        in_word = true;
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) {
                throw std::invalid_argument("a backslash at the end of the line");
            }
            word += line[++i];
        } else {
            word += c;
        }
    }
    if (quote != 0) {
        throw std::invalid_argument(std::string("unterminated ") + quote + " quote");
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

} // namespace peer_tool
