// SPDX-License-Identifier: MIT
#include "peer/tool/completion.h"

#include <readline/readline.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "peer/tool/commands.h"
#include "peer/tool/words.h"

namespace peer_tool {
namespace {

tool_context* completing = nullptr;
std::map<std::string, std::vector<std::string>> listings; // absolute dir -> names
std::vector<std::string> candidates;
size_t next_candidate = 0;

const std::vector<std::string>& names_in(const std::string& dir) {
    const auto cached = listings.find(dir);
    if (cached != listings.end()) {
        return cached->second;
    }
    std::vector<std::string>& names = listings[dir];
    try {
        const peer::value_reply<std::vector<peer::list_entry>> walk = completing->client.list(dir);
        if (walk.ok()) {
            for (const peer::list_entry& entry : walk.value) {
                if (entry.name != "." && entry.name != "..") {
                    names.push_back(entry.name);
                }
            }
        }
    } catch (const std::exception&) {
        // No completion then; the next command will say what is wrong.
    }
    return names;
}

void find_remote_candidates(const std::string& text) {
    candidates.clear();
    const size_t slash = text.rfind('/');
    const std::string dir_part = slash == std::string::npos ? "" : text.substr(0, slash + 1);
    const std::string prefix = slash == std::string::npos ? text : text.substr(slash + 1);
    const std::string dir = dir_part.empty()          ? completing->remote_cwd
                            : dir_part[0] == '/'      ? dir_part
                                                      : completing->remote_cwd + dir_part;
    if (dir.size() > RFS_PATH_ARG_MAX) {
        return;
    }
    for (const std::string& name : names_in(dir)) {
        if (name.compare(0, prefix.size(), prefix) == 0 && (name[0] != '.' || !prefix.empty())) {
            candidates.push_back(dir_part + name);
        }
    }
    // One match: a directory takes a '/' and no blank, so the next Tab goes on.
    if (candidates.size() == 1) {
        const std::string path = dir + candidates[0].substr(dir_part.size());
        if (path.size() <= RFS_PATH_ARG_MAX) {
            try {
                const peer::value_reply<peer::rfs_stat_record> info = completing->client.stat(path);
                if (info.ok() && S_ISDIR(info.value.mode)) {
                    candidates[0] += '/';
                    rl_completion_append_character = '\0';
                }
            } catch (const std::exception&) {
            }
        }
    }
}

char* next_match(const char*, int) {
    if (next_candidate >= candidates.size()) {
        return nullptr;
    }
    return strdup(candidates[next_candidate++].c_str());
}

char** complete(const char* text, int start, int) {
    rl_attempted_completion_over = 1; // never host paths unless asked for below
    const std::string before(rl_line_buffer, static_cast<size_t>(start));
    std::vector<std::string> words;
    try {
        words = split_words(before);
    } catch (const std::invalid_argument&) {
        return nullptr;
    }
    candidates.clear();
    next_candidate = 0;
    if (words.empty()) {
        for (const std::string& name : command_names()) {
            if (name.compare(0, strlen(text), text) == 0) {
                candidates.push_back(name);
            }
        }
        return rl_completion_matches(text, next_match);
    }
    size_t index = 0;
    for (size_t i = 1; i < words.size(); ++i) {
        index += words[i][0] != '-';
    }
    switch (operand_kind_of(words[0], index)) {
    case operand_kind::remote:
        find_remote_candidates(text);
        return rl_completion_matches(text, next_match);
    case operand_kind::local:
        rl_attempted_completion_over = 0; // readline's own file names
        return nullptr;
    case operand_kind::none:
        break;
    }
    return nullptr;
}

} // namespace

void enable_completion(tool_context& context) {
    completing = &context;
    rl_attempted_completion_function = complete;
    // Remote names may hold any byte but '/'; only blanks end a word.
    rl_basic_word_break_characters = const_cast<char*>(" \t\n");
}

void forget_completions() {
    listings.clear();
}

} // namespace peer_tool
