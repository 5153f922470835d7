// SPDX-License-Identifier: MIT
#include "peer/tool/serve_link_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace peer_tool {

// Tells when the client has let go of the pty slave by counting inotify's open and close events
// for it. The constructor sets up the watch, and client_left() drains the queued events, keeping
// the count in opened_ between calls.
link_watch::link_watch(const std::string& slave_path)
    : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!inotify_ || inotify_add_watch(inotify_.get(), slave_path.c_str(),
                                       IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        throw std::runtime_error("cannot watch " + slave_path + " for the client's closing: " +
                                 strerror(errno));
    }
}

bool link_watch::client_left() {
    bool left = false;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = read(inotify_.get(), events, sizeof events);
        // The descriptor is non-blocking, so an emptied queue ends the loop here.
        if (got <= 0) {
            return left;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if ((event->mask & IN_OPEN) != 0) {
                ++opened_;
                left = false;
            }
            if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0 && opened_ > 0) {
                // Open, open, close, close takes opened_ through 1, 2, 1, 0, and only the last
                // sets left.
                left = --opened_ == 0;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

} // namespace peer_tool
