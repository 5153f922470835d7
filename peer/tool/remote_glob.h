// SPDX-License-Identifier: MIT
// Remote globs, expanded by the tool: the service knows no patterns, so each
// directory level with a wildcard is one listing walk, and the names are
// matched here with *, ? and [...] as a shell matches them (a leading '.'
// only by a pattern that starts with one).
#pragma once

#include <string>
#include <vector>

#include "peer/client.h"

namespace peer_tool {

bool has_glob(const std::string& pattern);
bool glob_match(const std::string& pattern, const std::string& name);

// The remote paths an absolute pattern matches, sorted; those longer than
// the service takes are left out.
std::vector<std::string> expand_remote_glob(peer::client& client, const std::string& pattern);

} // namespace peer_tool
