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
        if (is_blank(c)) {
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

partial_word last_word(const std::string& line) {
    partial_word word;
    word.start = line.size();
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
                word.text += line[++i];
            } else {
                word.text += c;
            }
            continue;
        }
        if (is_blank(c)) {
            in_word = false;
            word.start = line.size();
            word.text.clear();
            continue;
        }
        if (!in_word) {
            in_word = true;
            word.start = i;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\') {
            if (i + 1 < line.size()) {
                word.text += line[++i];
            }
        } else {
            word.text += c;
        }
    }
    word.open_quote = quote;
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
    std::string typed;
    for (const char c : text) {
        if (quote == '\'') {
            typed += c == '\'' ? std::string("'\\''") : std::string(1, c);
            continue;
        }
        const char* const special = quote == '"' ? "\"\\" : " \t\r\n'\"\\*?[]";
        if (std::strchr(special, c) != nullptr && c != 0) {
            typed += '\\';
        }
        typed += c;
    }
    return typed;
}

} // namespace peer_tool
