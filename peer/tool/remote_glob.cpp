// SPDX-License-Identifier: MIT
#include "peer/tool/remote_glob.h"

#include <fnmatch.h>

#include <algorithm>

#include "peer/tool/tree_guard.h"
#include "protocol/protocol.h"

namespace peer_tool {
namespace {

// Turns an absolute pattern into paths by working down from "/", one component per round: each
// round extends every candidate path found so far, and its results are the next round's
// candidates. A component without a wildcard is appended without asking the service, so only
// wildcard levels cost a walk, and a path ending in plain components may not exist.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        // Empty steps are skipped: "/a//b/" gives "a" and "b".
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

// Needs a non-empty dir, since back() reads its last byte; "/" and "a" give "/a", not "//a".
std::string child(const std::string& dir, const std::string& name) {
    return dir + (dir.back() == '/' ? "" : "/") + name;
}

} // namespace

bool has_glob(const std::string& pattern) {
    return pattern.find_first_of("*?[") != std::string::npos;
}

// An error from fnmatch, like a mismatch, is nonzero and counts as no match.
bool glob_match(const std::string& pattern, const std::string& name) {
    return fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

glob_expansion expand_remote_glob(peer::client& client, const std::string& pattern,
                                  const std::function<bool()>& stop) {
    glob_expansion result;
    std::vector<std::string> found = {"/"};
    // One budget for all walks of the expansion, not one per directory: each complete walk lowers
    // the limit handed to the next.
    size_t entries_left = TREE_ENTRY_LIMIT;
    for (const std::string& part : components(pattern)) {
        std::vector<std::string> next;
        for (const std::string& dir : found) {
            if (!has_glob(part)) {
                next.push_back(child(dir, part));
                continue;
            }
            const peer::walk_result walk = client.walk(dir, entries_left, stop);
            if (walk.end == peer::walk_end::stopped) {
                result.abandoned = "interrupted while listing " + dir;
                return result;
            }
            if (walk.end == peer::walk_end::too_many) {
                result.abandoned = "the pattern's listings have more than " +
                                   std::to_string(TREE_ENTRY_LIMIT) +
                                   " entries (the most a pattern takes)";
                return result;
            }
            // A level that is no directory lists nothing, which is no match.
            if (walk.end != peer::walk_end::complete) {
                continue;
            }
            entries_left -= walk.entries.size();
            for (const peer::list_entry& entry : walk.entries) {
                // A name that is no single step (the board's lie) matches nothing.
                if (refused_name(entry.name).empty() && glob_match(part, entry.name)) {
                    const std::string path = child(dir, entry.name);
                    if (path.size() <= RFS_PATH_ARG_MAX) {
                        next.push_back(path);
                    }
                }
            }
        }
        // When nothing matched, found is now empty, so the remaining rounds walk nothing and the
        // result has no paths.
        found.swap(next);
    }
    if (!pattern.empty() && pattern.back() == '/') {
        for (std::string& path : found) {
            path += '/';
        }
    }
    std::sort(found.begin(), found.end());
    result.paths = std::move(found);
    return result;
}

} // namespace peer_tool
