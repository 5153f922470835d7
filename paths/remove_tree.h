// SPDX-License-Identifier: MIT
// Emptying a directory tree depth-first, for RFS_CMD_REMOVE.
#pragma once

#include <cstddef>

// The longest child path the walk goes into: a child whose path (the named
// path joined with the names down to it) would be longer is neither
// descended into nor removed. The walk itself works relative to each open
// directory and builds no path; only the length is kept.
constexpr size_t CHILD_PATH_MAX = 255;

// The length of directory + '/' + name, the '/' left out when the directory
// already ends in one.
size_t child_path_length(size_t directory_length, bool ends_in_slash, size_t name_length);

// A regular file is deleted; a directory is emptied but kept, its child
// directories removed once they are empty. Symbolic links, devices, FIFOs and
// sockets are never deleted and never followed. Returns -1 when the named
// path is a directory that cannot be opened or a regular file that cannot be
// deleted, else 0; failures beneath a directory are not reported.
int remove_tree(const char* path);
