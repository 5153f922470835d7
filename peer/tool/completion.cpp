// SPDX-License-Identifier: MIT
#include "peer/tool/completion.h"

#include <dirent.h>
#include <readline/readline.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "peer/tool/commands.h"
#include "peer/tool/interrupt.h"
#include "peer/tool/tree_guard.h"
#include "peer/tool/words.h"
#include "protocol/protocol.h"

namespace peer_tool {
namespace {

tool_context* completing = nullptr;
std::map<std::string, std::vector<std::string>> listings; // absolute dir -> names
std::vector<std::string> candidates; // whole words, as the command will read them

// The names of a remote directory, from one walk, bounded as a plan is and
// ended by Ctrl-C; kept until the next command unless the walk was cut short.
std::vector<std::string> names_in(const std::string& dir) {
    const auto cached = listings.find(dir);
    if (cached != listings.end()) {
        return cached->second;
    }
    std::vector<std::string> names;
    try {
        const peer::walk_result walk =
            completing->client.walk(dir, TREE_ENTRY_LIMIT, interrupt_pending);
        if (walk.end == peer::walk_end::stopped || walk.end == peer::walk_end::too_many) {
            return {};
        }
        for (const peer::list_entry& entry : walk.entries) {
            if (walk.end == peer::walk_end::complete && entry.name != "." && entry.name != "..") {
                names.push_back(entry.name);
            }
        }
    } catch (const std::exception&) {
        // No completion then; the next command will say what is wrong.
        return {};
    }
    listings[dir] = names;
    return names;
}

void find_remote_candidates(const std::string& text) {
    candidates.clear();
    const size_t slash = text.rfind('/');
    const std::string dir_part = slash == std::string::npos ? "" : text.substr(0, slash + 1);
    const std::string prefix = slash == std::string::npos ? text : text.substr(slash + 1);
    const std::string dir = dir_part.empty()     ? completing->remote_cwd
                            : dir_part[0] == '/' ? dir_part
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

// The names in a local directory that start with prefix; a directory alone
// takes its '/'.
void find_local_candidates(const std::string& text) {
    candidates.clear();
    const size_t slash = text.rfind('/');
    const std::string dir_part = slash == std::string::npos ? "" : text.substr(0, slash + 1);
    const std::string prefix = slash == std::string::npos ? text : text.substr(slash + 1);
    const std::string dir = completing->local.resolve(dir_part.empty() ? "." : dir_part);
    if (DIR* stream = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(stream)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0 &&
                (name[0] != '.' || !prefix.empty())) {
                candidates.push_back(dir_part + name);
            }
        }
        closedir(stream);
    }
    if (candidates.size() == 1) {
        struct stat info {};
        const std::string path = completing->local.resolve(candidates[0]);
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            candidates[0] += '/';
            rl_completion_append_character = '\0';
        }
    }
}

// Readline's list of matches for the candidates: the text to put in place
// of what readline completes (the candidates' common part), then each
// candidate. Each is written so that the tool's words read it back as the
// name: escaped, or inside the quote the user opened; `typed` is the part of
// the word before readline's text, which stays as it is.
char** matches_for(const std::string& typed, char quote) {
    if (candidates.empty()) {
        return nullptr;
    }
    std::string common = candidates[0];
    for (const std::string& candidate : candidates) {
        size_t same = 0;
        while (same < common.size() && same < candidate.size() && common[same] == candidate[same]) {
            ++same;
        }
        common.resize(same);
    }
    const auto written = [&](const std::string& name) {
        return strdup(quoted_for_words(name.substr(typed.size()), quote).c_str());
    };
    const size_t listed = candidates.size() == 1 ? 0 : candidates.size();
    char** matches = static_cast<char**>(malloc((listed + 2) * sizeof(char*)));
    if (matches == nullptr) {
        return nullptr;
    }
    matches[0] = written(candidates.size() == 1 ? candidates[0] : common);
    for (size_t i = 0; i < listed; ++i) {
        matches[i + 1] = written(candidates[i]);
    }
    matches[listed + 1] = nullptr;
    // A directory takes no closing quote either: the next Tab goes on.
    if (candidates.size() == 1 && candidates[0].back() == '/') {
        rl_completion_suppress_quote = 1;
    }
    return matches;
}

char** complete(const char*, int start, int end) {
    // Never readline's own file names: host names come from here, for local
    // operands only.
    rl_attempted_completion_over = 1;
    const std::string line(rl_line_buffer, static_cast<size_t>(end));
    const partial_word word = last_word(line);
    if (static_cast<size_t>(start) < word.start) {
        return nullptr;
    }
    // Readline's text starts after a quote the word opened; what comes
    // before that quote is typed already.
    const std::string typed = static_cast<size_t>(start) > word.start
                                  ? last_word(line.substr(0, static_cast<size_t>(start))).text
                                  : "";
    if (word.text.compare(0, typed.size(), typed) != 0) {
        return nullptr;
    }
    std::vector<std::string> words;
    try {
        words = split_words(line.substr(0, word.start));
    } catch (const std::invalid_argument&) {
        return nullptr;
    }
    candidates.clear();
    if (words.empty()) {
        for (const std::string& name : command_names()) {
            if (name.compare(0, word.text.size(), word.text) == 0) {
                candidates.push_back(name);
            }
        }
        return matches_for(typed, word.open_quote);
    }
    size_t index = 0;
    for (size_t i = 1; i < words.size(); ++i) {
        index += words[i][0] != '-';
    }
    switch (operand_kind_of(words[0], index)) {
    case operand_kind::remote:
        find_remote_candidates(word.text);
        return matches_for(typed, word.open_quote);
    case operand_kind::local:
        find_local_candidates(word.text);
        return matches_for(typed, word.open_quote);
    case operand_kind::none:
        break;
    }
    return nullptr;
}

int quoted_in_line(char* line, int index) {
    return is_quoted_at(line, static_cast<size_t>(index)) ? 1 : 0;
}

} // namespace

void enable_completion(tool_context& context) {
    completing = &context;
    rl_attempted_completion_function = complete;
    // Remote names may hold any byte but '/'; only blanks end a word, and
    // not when quoted or escaped, by the rules of the tool's words.
    rl_basic_word_break_characters = const_cast<char*>(" \t\n");
    rl_completer_quote_characters = const_cast<char*>("'\"");
    rl_char_is_quoted_p = quoted_in_line;
}

void forget_completions() {
    listings.clear();
}

} // namespace peer_tool
