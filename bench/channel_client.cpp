// SPDX-License-Identifier: MIT
#include "bench/channel_client.h"

#include <stdexcept>

namespace bench {

channel_client::channel_client(int fd, std::chrono::milliseconds reply_limit,
                               std::function<bool()> alive)
    : link_(fd, std::move(alive)) {
    const rfs_transport transport{this, write_channel, read_channel, clock_ms, 0, nullptr, nullptr};
    check(rfs_init(&core_, &transport), "the C client's start");
    rfs_assume_fresh_link(&core_); // a daemon started for the run
    rfs_set_timeout(&core_, static_cast<uint32_t>(reply_limit.count()));
}

void channel_client::check(int result, const std::string& what, bool failed_ok) const {
    if (result == RFS_OK || (failed_ok && result == RFS_FAILED)) {
        return;
    }
    std::string line = what + ": " + rfs_result_name(result);
    // A failed link is why, whatever the C client makes of it (a descriptor
    // command's "position unknown").
    if (!link_.failure().empty()) {
        line += " (" + link_.failure() + ")";
    }
    throw std::runtime_error(line);
}

int32_t channel_client::write_channel(void* user, const uint8_t* bytes, size_t count) {
    auto* self = static_cast<channel_client*>(user);
    // One request in flight: a write after the answer's reads is a new frame.
    if (!self->sending_) {
        // A frame sent in three writes counts once, as the flag stays set until the next read.
        self->sending_ = true;
        ++self->requests_;
    }
    return self->link_.write_all(bytes, count) ? static_cast<int32_t>(count) : -1;
}

int32_t channel_client::read_channel(void* user, uint8_t* buffer, size_t room,
                                     uint32_t timeout_ms) {
    auto* self = static_cast<channel_client*>(user);
    self->sending_ = false;
    return static_cast<int32_t>(
        self->link_.read_some(buffer, room, std::chrono::milliseconds(timeout_ms)));
}

uint32_t channel_client::clock_ms(void*) {
    // Cutting to 32 bits makes the value wrap after about 49.7 days, so only differences between
    // readings mean anything.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace bench
