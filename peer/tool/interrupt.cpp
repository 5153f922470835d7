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
volatile sig_atomic_t interrupts = 0; // every one, never cleared
// The partial copy on_termination removes: written only with SIGTERM and
// SIGHUP blocked, so the handler never sees half a path.
constexpr size_t PARTIAL_PATH_ROOM = 4096;
char partial_copy[PARTIAL_PATH_ROOM] = {};
// The self-pipe: the handler writes a byte, so a poll() that started just
// before the signal still wakes.
int wake_pipe[2] = {-1, -1};

void on_interrupt(int) {
    const int saved = errno;
    interrupted = 1;
    interrupts = interrupts + 1;
    const char byte = 1;
    if (write(wake_pipe[1], &byte, 1) < 0) {
        // Full: a wake-up is already waiting.
    }
    errno = saved;
}

void on_termination(int signal_number) {
    if (partial_copy[0] != '\0') {
        unlink(partial_copy);
    }
    // The default action ends the process by this signal once the handler
    // returns (the signal is blocked until then).
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    raise(signal_number);
}

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void catch_termination() {
    struct sigaction action {};
    action.sa_handler = on_termination;
    action.sa_mask = termination_signals();
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

void set_partial_copy(const std::string& path) {
    const sigset_t blocked = termination_signals();
    sigset_t saved;
    sigprocmask(SIG_BLOCK, &blocked, &saved);
    const size_t length = path.size() < PARTIAL_PATH_ROOM ? path.size() : 0;
    memcpy(partial_copy, path.data(), length);
    partial_copy[length] = '\0';
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void catch_interrupts() {
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("cannot make the interrupt pipe: ") + strerror(errno));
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

unsigned interrupt_count() {
    return static_cast<unsigned>(interrupts);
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
