// SPDX-License-Identifier: MIT
// Remote globs, expanded by the tool: the service knows no patterns, so each
// directory level with a wildcard is one listing walk, and the names are
// matched here with *, ? and [...] as a shell matches them (a leading '.'
// only by a pattern that starts with one).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "peer/client.h"

namespace peer_tool {

bool has_glob(const std::string& pattern);
bool glob_match(const std::string& pattern, const std::string& name);

struct glob_expansion {
    std::vector<std::string> paths; // sorted
    std::string abandoned;          // why it stopped before its end, "" when it did not
};

// The remote paths an absolute pattern matches; those longer than the service
// takes are left out. Its walks take TREE_ENTRY_LIMIT entries in all, and
// stop() is asked before each step (Ctrl-C): either ends the expansion
// with no paths, and says why.
glob_expansion expand_remote_glob(peer::client& client, const std::string& pattern,
                                  const std::function<bool()>& stop);

} // namespace peer_tool
