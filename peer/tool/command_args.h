// SPDX-License-Identifier: MIT
// The options and operands of one command, parsed the same way for every
// command: single-letter flags that may be grouped (-la), letters that take
// a value (-n 5 or -n5), long flags (--packet), and "--" to end options. An
// option the command does not know is a usage error, never a path.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace peer_tool {

using command_words = std::vector<std::string>;

// A command used the wrong way; run_command prints it with the usage line
// and the command ends with status 2.
class usage_error : public std::runtime_error {
  public:
    explicit usage_error(const std::string& why) : std::runtime_error(why) {}
};

struct option_def {
    char letter;      // 0 for a long option only
    const char* name; // the long form without "--", or nullptr
    bool takes_value;
};

class command_args {
  public:
    // words[0] is the command; throws usage_error on an unknown option, a
    // missing value, or an operand count outside [least, most] (most < 0:
    // any number).
    command_args(const command_words& words, const std::vector<option_def>& known, int least,
                 int most);

    bool has(char letter) const { return values_.count(letter) != 0; }
    bool has(const std::string& name) const { return long_flags_.count(name) != 0; }
    const std::string& value(char letter) const { return values_.at(letter); }
    const command_words& operands() const { return operands_; }
    const std::string& operand(size_t i) const { return operands_.at(i); }
    size_t count() const { return operands_.size(); }

  private:
    std::map<char, std::string> values_;
    std::map<std::string, bool> long_flags_;
    command_words operands_;
};

} // namespace peer_tool
