// SPDX-License-Identifier: MIT
#include "peer/tool/link_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace peer_tool {

// Counts opens and closes of the slave from inotify events, to tell when the last client has let
// go. The constructor arms the watch; take_all_closed() drains the non-blocking descriptor and
// carries opened_ over from one call to the next.
link_watch::link_watch(const std::string& slave_path)
    : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!inotify_ ||
        inotify_add_watch(inotify_.get(), slave_path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        throw std::runtime_error("cannot watch " + slave_path +
                                 " for its clients: " + strerror(errno));
    }
}

bool link_watch::take_all_closed() {
    bool all_closed = false;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = read(inotify_.get(), events, sizeof events);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return all_closed;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if ((event->mask & IN_OPEN) != 0) {
                ++opened_;
            }
            // A close at count zero, such as one whose open came before the watch, is ignored, so
            // the count never goes negative. Open, close, open in one drain returns true with
            // opened_ at 1.
            if ((event->mask & IN_CLOSE) != 0 && opened_ > 0 && --opened_ == 0) {
                all_closed = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

} // namespace peer_tool
