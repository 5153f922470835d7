// SPDX-License-Identifier: MIT
// Stand-ins for unlink(), unlinkat() and rmdir() in the unit tests (linked
// with --wrap): each does what the system does, and while a watch is on it
// also records the path it was handed and can run a test's own step just
// before one of them, as another process changing the tree mid-walk would.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace test {

struct deletion {
    std::string call; // "unlink", "unlinkat", "rmdir"
    bool relative;    // unlinkat on an open directory, not AT_FDCWD
    std::string path;
};

class deletion_watch {
  public:
    // Records every deletion until the watch ends; `before_deletion` (may be
    // empty) runs once, just before deletion number `at` (from 0).
    explicit deletion_watch(size_t at = 0, std::function<void()> before_deletion = {});
    ~deletion_watch();
    deletion_watch(const deletion_watch&) = delete;
    deletion_watch& operator=(const deletion_watch&) = delete;

    const std::vector<deletion>& deletions() const;
};

} // namespace test
