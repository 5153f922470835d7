// SPDX-License-Identifier: MIT
// The bound on what a session may add to a --root DIR, which lies on the
// host's disk: the keeper checks it while the daemon runs and makes DIR
// read-only inside once the session has taken its share, so a peer cannot
// fill the host's disk. docs/host-emulation.md ("Sizes") says how it counts.
#pragma once

#include <cstdint>
#include <string>

namespace sandbox {

// Bytes of a size such as "512m", "64k", "2g" or "1048576"; 0 when it is
// not one.
uint64_t size_in_bytes(const std::string& size);

// How often the keeper looks (milliseconds).
constexpr int ROOT_BOUND_CHECK_MS = 50;

class root_bound {
  public:
    // dir_fd: DIR, open on the host; bytes: what the session may add.
    // Takes the measure of DIR's tree as it is now.
    root_bound(int dir_fd, uint64_t bytes);

    // True once the session has added more than its bound to DIR (bytes, or
    // files: one per 4 KiB of it). Cheap while DIR's file system has lost
    // less than the bound since the last look; only then is DIR's tree
    // measured, so other writers of that file system never count against
    // the session.
    bool exceeded();

    uint64_t bound() const { return bytes_; }
    uint64_t added_bytes() const { return added_bytes_; }

  private:
    struct usage {
        uint64_t bytes = 0;
        uint64_t files = 0;
    };
    usage measure_tree() const;
    bool read_free(usage& free) const;

    int dir_fd_;
    uint64_t bytes_, files_;
    usage start_tree_;
    usage free_at_look_; // the file system's free space when last measured
    usage room_;         // what the session may still add since then
    uint64_t added_bytes_ = 0;
};

} // namespace sandbox
