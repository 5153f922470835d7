// SPDX-License-Identifier: MIT
#include "peer/tool/failure_reasons.h"

#include <vector>

#include "protocol/protocol.h"

namespace peer_tool {
namespace {

// Puts a failed request into a few words, from the daemon's log or, failing that, from the
// command's number. reason_in_log cuts the log text into lines and checks each against the known
// failures, then against the routine lines. A known failure ends the search at once, while an
// unknown line is only kept in case no known one follows. An empty result tells the caller to fall
// back on status_meaning, which needs no log.
struct logged_reason {
    const char* starts; // the line starts with this ("" = anything)
    const char* ends;   // and ends with this
    const char* reason;
};

// The daemon's failure lines, as it prints them, and what they mean.
const logged_reason LOGGED_REASONS[] = {
    {"sd card not insert", "", "no card is inserted"},
    {"file: move ", " failed", "the rename failed"},
    {"file: ", " not found", "not found"},
    {"file: ", " delete failed", "delete failed"},
    {"file: ", " got stat failed", "stat failed"},
    {"file: ", " is already exit", "it exists already"},
    {"file: ", " mkdir failed", "mkdir failed"},
    {"file: ", " chdir failed", "not a directory"},
    {"file: ", " chdir resp failed", "its path does not fit the reply"},
    {"opened too much file", "", "too many files are open on the service"},
    {"err read", "", "the read failed"},
    {"datalen is invalid", "", "the service found the request malformed"},
    {"pathlen is invalid", "", "the service found the request malformed"},
    {"delimiter is invalid", "", "the service found the request malformed"},
};

// What the daemon prints for every request, failed or not.
const char* const ROUTINE_STARTS[] = {
    "rFs svc got frame", "rFsi search ret",   "fd ",         "fdpos ",
    "req open cmd",      "new list: ",        "readdir end", "ls :tv_sec",
    "chdir: ",           "current workdir: ", "mkdir: ",     "time too long befor last list",
};

// A text shorter than the prefix compares unequal, so it needs no length check. An empty prefix
// matches any line.
bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool ends_with(const std::string& text, const char* suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    // The length is checked first, because size() - n would wrap for a shorter text and compare
    // would throw. An empty suffix matches any line.
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Both '\n' and '\r' end a line and empty lines are dropped, so "a\n\rb" gives "a" and "b".
std::vector<std::string> log_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            if (!line.empty()) {
                lines.push_back(line);
            }
            line.clear();
        } else {
            line += c;
        }
    }
    // Keeps a last line that has no line end yet.
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace

std::string reason_in_log(const std::string& text) {
    std::string unknown;
    for (const std::string& raw : log_lines(text)) {
        std::string line = raw;
        // Without this, a trailing blank would keep a line from matching the `ends` texts.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        // The first matching row wins, so "file: move " stands before the other "file: " rows: a
        // move line whose last path ends in " mkdir" would otherwise match " mkdir failed".
        for (const logged_reason& known : LOGGED_REASONS) {
            if (starts_with(line, known.starts) && ends_with(line, known.ends)) {
                return known.reason;
            }
        }
        bool routine = false;
        for (const char* start : ROUTINE_STARTS) {
            routine = routine || starts_with(line, start);
        }
        // Only the first unknown line is kept, and the loop goes on, since a later line may still
        // be a known failure.
        if (!routine && unknown.empty()) {
            unknown = "the daemon logged \"" + line + "\"";
        }
    }
    return unknown;
}

std::string status_meaning(uint8_t cmd) {
    // protocol/'s command table says what status -1 tells for each command.
    const rfs_command_info* command = rfs_find_command(cmd);
    // No table entry for this number. to_string prints the uint8_t as a decimal number.
    if (command == nullptr) {
        return "command " + std::to_string(cmd) + " is none the service has";
    }
    return command->failure;
}

} // namespace peer_tool
