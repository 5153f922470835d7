// SPDX-License-Identifier: MIT
// What a get may make on this side: the one rule for every local path the
// tool makes, whichever command makes it. The board names the entries of a
// get -r and the matches of a remote glob, and a board may lie: a listed
// name is taken only when it is one step below its directory, and every
// local path the tool is about to make is walked from LOCAL as the user wrote
// it, step by step without following a symbolic link, so that it lies under
// LOCAL on disk as well as in its text.
#pragma once

#include <cstddef>
#include <string>

namespace peer_tool {

// The most entries the tool takes from the board's listings for one plan: a
// get -r's tree, across all its directories, or the directories a remote
// pattern walks. A board whose listings never end cannot hold the tool
// longer than this allows.
constexpr size_t TREE_ENTRY_LIMIT = 1u << 16;

// Why a listed name cannot be one local step, "" when it can: it is empty,
// "." or "..", or it holds a '/' or a NUL.
std::string refused_name(const std::string& name);

// Why `path` (target, then steps that refused_name accepts) would not lie
// under `target`, "" when it would. Every step below the target must be a
// directory and no symbolic link, and the last one, when it exists, no
// symbolic link (and a directory, when `directory`). Nothing the board
// sends can make a local entry, so the answer holds until the tool itself
// makes the path.
std::string escapes_target(const std::string& target, const std::string& path, bool directory);

} // namespace peer_tool
