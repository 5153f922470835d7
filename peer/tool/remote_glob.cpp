// SPDX-License-Identifier: MIT
#include "peer/tool/remote_glob.h"

#include <fnmatch.h>

#include <algorithm>

#include "peer/tool/tree_guard.h"
#include "protocol/protocol.h"

namespace peer_tool {
namespace {

// Expands a pattern one path component at a time, starting from "/" and carrying a list of
// candidate paths from level to level. A literal component is appended to each candidate without a
// request; one with a wildcard lists each candidate and keeps the entries that match. Patterns are
// therefore taken as absolute, and repeated slashes count as one.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

// dir must not be empty. The root already ends in '/', so it gives "/a", not "//a".
std::string child(const std::string& dir, const std::string& name) {
    return dir + (dir.back() == '/' ? "" : "/") + name;
}

} // namespace

bool has_glob(const std::string& pattern) {
    return pattern.find_first_of("*?[") != std::string::npos;
}

// A backslash quotes the next character, so a\* matches only the name "a*". An fnmatch error
// counts as no match.
bool glob_match(const std::string& pattern, const std::string& name) {
    return fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

std::vector<std::string> expand_remote_glob(peer::client& client, const std::string& pattern) {
    std::vector<std::string> found = {"/"};
    for (const std::string& part : components(pattern)) {
        std::vector<std::string> next;
        for (const std::string& dir : found) {
            // Existence is not checked here, so a pattern ending in a literal component may yield
            // paths that do not exist.
            if (!has_glob(part)) {
                next.push_back(child(dir, part));
                continue;
            }
            // A level that is no directory lists nothing, which is no match.
            const peer::value_reply<std::vector<peer::list_entry>> walk = client.list(dir);
            if (!walk.ok()) {
                continue;
            }
            for (const peer::list_entry& entry : walk.value) {
                // A name that is no single step (the board's lie) matches nothing.
                if (refused_name(entry.name).empty() && glob_match(part, entry.name)) {
                    const std::string path = child(dir, entry.name);
                    if (path.size() <= RFS_PATH_ARG_MAX) {
                        next.push_back(path);
                    }
                }
            }
        }
        found.swap(next);
    }
    if (!pattern.empty() && pattern.back() == '/') {
        for (std::string& path : found) {
            path += '/';
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace peer_tool
