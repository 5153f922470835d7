// SPDX-License-Identifier: MIT
// Emptying a directory tree depth-first, for RFS_CMD_REMOVE.
#pragma once

#include <cstddef>

// A child path is built in a buffer of this size at every level of the walk:
// at most 255 characters and the NUL.
constexpr size_t JOIN_PATH_SIZE = 256;

// Writes directory + '/' + name into out ('/' left out when the directory
// already ends in one). False, with out left as an empty string, when the
// result would not fit JOIN_PATH_SIZE; nothing is written beyond out.
bool join_path(const char* directory, const char* name, char (&out)[JOIN_PATH_SIZE]);

// A regular file is deleted; a directory is emptied but kept, its child
// directories removed once they are empty. Symbolic links, devices, FIFOs and
// sockets are never deleted and never followed. Returns -1 when the named
// path is a directory that cannot be opened or a regular file that cannot be
// deleted, else 0; failures beneath a directory are not reported.
int remove_tree(const char* path);
