// SPDX-License-Identifier: MIT
#include "service/channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

int channel = -1;

} // namespace

int channel_fd() { return channel; }

void set_channel_fd(int fd) { channel = fd; }

int open_channel(const char* path) {
    for (int failures = 0;;) {
        const int fd = open(path, O_RDWR);
        if (fd >= 0) {
            return fd;
        }
        ++failures;
        // The pause in seconds equals the failure count and comes before the limit check, so five
        // failures sleep 1+2+3+4+5 = 15 seconds in all, the last 5 just before giving up.
        sleep(static_cast<unsigned>(failures));
        if (failures >= CHANNEL_OPEN_ATTEMPTS) {
            printf("start morvash-remotefs failed!!!\n\r");
            return -1;
        }
        printf("start morvash-remotefs failed, try again...\n\r");
    }
}
