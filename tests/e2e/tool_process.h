// SPDX-License-Identifier: MIT
// A program the end-to-end tests run and watch (remotefs-peer, mostly): its
// start with the descriptors it is given, and its two output streams
// collected until both close, with a time limit, while one more descriptor
// of the test's may be served alongside.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

struct tool_output {
    int status = -1;        // exit status, or 128 + signal
    bool timed_out = false; // killed at the time limit
    std::string out;
    std::string err;
};

// Starts path with argv (argv[0] included) on the given standard
// descriptors, in `directory` (or the test's own); every other descriptor
// the test holds is close-on-exec.
inline pid_t start_program(const std::string& path, std::vector<std::string> argv, int input,
                           int output, int error, const std::string& directory = {}) {
    const pid_t child = fork();
    if (child == 0) {
        dup2(input, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(error, STDERR_FILENO);
        if (!directory.empty() && chdir(directory.c_str()) != 0) {
            _exit(126);
        }
        std::vector<char*> pointers;
        for (std::string& arg : argv) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        execv(path.c_str(), pointers.data());
        _exit(127);
    }
    return child;
}

// Reads the child's standard output and error (the read ends out_fd and
// err_fd, closed here) until both end or `limit` passes, when the child is
// killed; then waits for it. While it runs, `on_readable` is called whenever
// `served` (a descriptor of the test's, if not -1) has bytes to read.
inline tool_output collect_program(pid_t child, int out_fd, int err_fd,
                                   std::chrono::steady_clock::duration limit, int served = -1,
                                   const std::function<void()>& on_readable = {}) {
    tool_output run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd streams[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {served, POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    int open_streams = 2;
    while (open_streams > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            run.timed_out = true;
            break;
        }
        if (poll(streams, served >= 0 ? 3 : 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = read(streams[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                texts[i]->append(chunk, static_cast<size_t>(got));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;
                --open_streams;
            }
        }
        if (served >= 0 && (streams[2].revents & POLLIN) != 0) {
            on_readable();
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (streams[i].fd >= 0) {
            close(streams[i].fd);
        }
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return run;
}

} // namespace e2e
