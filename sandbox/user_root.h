// SPDX-License-Identifier: MIT
// A directory the user names as the daemon's "/" (--root DIR): which
// directories may be taken, and the mount points the root needs in it.
//
// The daemon writes and removes anything below its "/", so DIR must hold
// nothing of the machine itself. The mount points and links the root needs
// (dev, dev/smd8, proc, usr, tmp, lib, lib64, bin, sbin) are made in DIR when
// missing and removed at the end when still empty; a marker in DIR records
// which, so a session that was killed before it could clean up is cleaned up
// by the next one.
#pragma once

#include <string>
#include <vector>

#include "sandbox/unique_fd.h"

namespace sandbox {

// Where the record of the mount points a session made is kept, in DIR.
constexpr const char SCAFFOLD_MARKER[] = ".remotefs-scaffolding";

// "" when DIR may become the daemon's "/"; otherwise one line saying why
// not: DIR is "/" (symbolic links resolved, or the same directory reached by
// another mount), or it is or holds the process's own root, a system
// directory (/usr, /etc, /home, /var, /boot, ...) or the caller's home.
std::string refuse_user_root(const std::string& dir);

// Clears the set-user-ID and set-group-ID bits of every regular file below
// the directory open at dir_fd (no link followed, no other file system
// entered) and returns their paths relative to it.
std::vector<std::string> clear_set_id_files(int dir_fd);

class user_root {
  public:
    // Refuses DIR as refuse_user_root does, when another session has it as
    // its root (a lock on DIR held for the session's life), or when a mount
    // point the root needs is there as a symbolic link (it could lead out of
    // DIR); cleans up after a killed session; records what is missing.
    // Throws std::runtime_error with one line.
    explicit user_root(const std::string& dir);
    // Removes the mount points this session made that are still empty, then
    // the marker; then clears the set-id bits of every file left in DIR,
    // with a warning line on standard error for each.
    ~user_root();
    user_root(const user_root&) = delete;
    user_root& operator=(const user_root&) = delete;

    // DIR, open (and locked) for the session's life.
    int fd() const { return dir_.get(); }

  private:
    std::string dir_name_;
    unique_fd dir_; // holds the lock
    std::vector<std::string> created_;
};

} // namespace sandbox
