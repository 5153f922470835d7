// SPDX-License-Identifier: MIT
#include "peer/tool/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace peer_tool {
namespace {

volatile sig_atomic_t interrupted = 0;
// The self-pipe: the handler writes a byte, so a poll() that started just
// before the signal still wakes.
int wake_pipe[2] = {-1, -1};

void on_interrupt(int) {
    const int saved = errno;
    interrupted = 1;
    const char byte = 1;
    if (write(wake_pipe[1], &byte, 1) < 0) {
        // Full: a wake-up is already waiting.
    }
    errno = saved;
}

} // namespace

void catch_interrupts() {
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("cannot make the interrupt pipe: ") +
                                 strerror(errno));
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
}

bool interrupt_pending() {
    return interrupted != 0;
}

void clear_interrupt() {
    interrupted = 0;
    char drain[64];
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], drain, sizeof drain) > 0) {
    }
}

int interrupt_fd() {
    return wake_pipe[0];
}

} // namespace peer_tool
