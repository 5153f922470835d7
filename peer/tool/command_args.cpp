// SPDX-License-Identifier: MIT
#include "peer/tool/command_args.h"

#include <algorithm>

namespace peer_tool {

// Sorts the words after the command name into flags, values and operands in one pass, then checks
// the operand count. Letters land in values_ and long names in long_flags_, which the has()
// overloads consult; a repeated letter keeps its last value.
command_args::command_args(const command_words& words, const std::vector<option_def>& known,
                           int least, int most) {
    bool options_ended = false;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone "-" is an operand, as in most tools; "--" ends the options.
        if (options_ended || word.size() < 2 || word[0] != '-') {
            operands_.push_back(word);
            continue;
        }
        if (word == "--") {
            options_ended = true;
            continue;
        }
        if (word[1] == '-') {
            const std::string name = word.substr(2);
            // A long option that takes a value never matches, so it is reported as unknown.
            const auto def = std::find_if(known.begin(), known.end(), [&](const option_def& d) {
                return d.name != nullptr && name == d.name && !d.takes_value;
            });
            if (def == known.end()) {
                throw usage_error("unknown option " + word);
            }
            long_flags_[name] = true;
            continue;
        }
        // Walks a group letter by letter: "-la" sets l and a, and "-ln5" sets l, then gives n the
        // value "5".
        for (size_t at = 1; at < word.size(); ++at) {
            const char letter = word[at];
            const auto def = std::find_if(known.begin(), known.end(),
                                          [&](const option_def& d) { return d.letter == letter; });
            if (def == known.end()) {
                throw usage_error(std::string("unknown option -") + letter);
            }
            if (!def->takes_value) {
                // The empty value only records presence, for has().
                values_[letter] = "";
                continue;
            }
            if (at + 1 < word.size()) {
                values_[letter] = word.substr(at + 1);
            } else if (i + 1 < words.size()) {
                // The next word is taken whatever it looks like, so "-n -5" gives n the value
                // "-5"; ++i keeps it from being parsed again.
                values_[letter] = words[++i];
            } else {
                throw usage_error(std::string("option -") + letter + " needs a value");
            }
            // The value used up the rest of the word, so no letters remain.
            break;
        }
    }
    const auto n = static_cast<int>(operands_.size());
    if (n < least) {
        throw usage_error(least == 1 && n == 0 ? "an operand is missing" : "too few operands");
    }
    if (most >= 0 && n > most) {
        throw usage_error("too many operands");
    }
}

} // namespace peer_tool
