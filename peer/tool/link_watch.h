// SPDX-License-Identifier: MIT
// Who has serve's link open: the kernel tells each open and close of the pty
// slave behind PATH (inotify), so serve knows when a client has let go of
// PATH, while serve's own copy of the slave keeps the pty alive between
// clients.
#pragma once

#include <string>

#include "sandbox/unique_fd.h"

namespace peer_tool {

class link_watch {
  public:
    // Watches the slave at `slave_path`; opens made before this are not
    // counted. Throws std::runtime_error with one line when it cannot.
    explicit link_watch(const std::string& slave_path);

    // For poll(): readable when opens or closes are to be taken.
    int fd() const { return inotify_.get(); }
    // Takes what the kernel reported; true when, at some point since the last
    // call, every client's descriptor of PATH was closed.
    bool take_all_closed();
    // A client has PATH open, as far as the reports taken tell.
    bool open_now() const { return opened_ > 0; }

  private:
    sandbox::unique_fd inotify_;
    long opened_ = 0; // clients' descriptors open now
};

} // namespace peer_tool
