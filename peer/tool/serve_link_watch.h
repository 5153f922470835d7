// SPDX-License-Identifier: MIT
// serve --link --peer-restarts: when the client closes the link. serve holds
// the pty's slave itself, so the master never shows the client leave; the
// opens and closes of the slave's device node do (inotify), counted so that a
// client with several descriptors on it leaves when it closes the last.
#pragma once

#include <string>

#include "sandbox/unique_fd.h"

namespace peer_tool {

class link_watch {
  public:
    link_watch() = default;
    // Watches the pty slave at slave_path (the link's target). Throws
    // std::runtime_error with one line when inotify cannot watch it.
    explicit link_watch(const std::string& slave_path);

    // The descriptor to poll, or -1 when nothing is watched.
    int fd() const { return inotify_.get(); }
    // Reads what is waiting; true when the last opening of the link by a
    // client has just been closed.
    bool client_left();

  private:
    sandbox::unique_fd inotify_;
    long opened_ = 0; // the client's openings of the link not yet closed
};

} // namespace peer_tool
