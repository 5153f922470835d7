// SPDX-License-Identifier: MIT
#include "channel/channel.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace {

int channel = -1;

} // namespace

int channel_fd() {
    return channel;
}

void set_channel_fd(int fd) {
    channel = fd;
}

void close_channel() {
    if (channel >= 0) {
        close(channel);
    }
    channel = -1;
}

void make_terminal_raw(int fd) {
    termios mode{};
    if (!isatty(fd) || tcgetattr(fd, &mode) != 0) {
        return;
    }
    // cfmakeraw leaves the speed alone: the system (a udev rule, stty) sets it.
    cfmakeraw(&mode);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXOFF); // no ^S/^Q sent of its own either
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &mode);
}

int open_channel(const char* path) {
    for (int failures = 0;;) {
        // O_NOCTTY: a terminal as the channel must never become the service's
        // controlling terminal, whose hang-up would send it SIGHUP.
        const int fd = open(path, O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            make_terminal_raw(fd);
            return fd;
        }
        ++failures;
        sleep(static_cast<unsigned>(failures));
        if (failures >= CHANNEL_OPEN_ATTEMPTS) {
            printf("start morvash-remotefs failed!!!\n\r");
            return -1;
        }
        printf("start morvash-remotefs failed, try again...\n\r");
    }
}
