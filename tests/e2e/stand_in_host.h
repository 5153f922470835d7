// SPDX-License-Identifier: MIT
// A stand-in for this machine, for tests of what must never reach a host.
//
// The test body runs in a child in private namespaces whose "/" is a fresh
// tmpfs holding what a session needs of a machine (/usr read-only, /proc,
// /dev/pts with /dev/ptmx, /tmp) and empty /etc, /home, /var, /boot, /root.
// So a test that would touch "the host" if the code under test regressed
// touches only the stand-in, and still fails.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "sandbox/throwaway_root.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {

// A host file kept open so that a body in the stand-in can still reach it
// (through path()), as in_stand_in_host below says.
class held_file {
  public:
    explicit held_file(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot open " + path);
        }
    }
    ~held_file() { close(fd_); }
    held_file(const held_file&) = delete;
    held_file& operator=(const held_file&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  private:
    int fd_;
};

// Runs body in the stand-in and returns the text it made, or a text that
// starts "stand-in failed" when the stand-in could not be built or the body
// threw. Descriptors open before the call stay usable inside: a host file
// the body needs (the daemon binary, say) is reached as /proc/self/fd/N.
inline std::string in_stand_in_host(const std::function<std::string()>& body) {
    const int text_fd = memfd_create("stand_in_text", MFD_CLOEXEC);
    if (text_fd < 0) {
        throw std::runtime_error("memfd_create failed");
    }
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        std::string text;
        try {
            if (const std::string error = sandbox::enter_throwaway_root(); !error.empty()) {
                throw std::runtime_error(error);
            }
            for (const char* dir : {"/dev/pts", "/etc", "/home", "/var", "/boot", "/root"}) {
                mkdir(dir, 0755);
            }
            if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                      "newinstance,ptmxmode=0666,mode=0620") != 0 ||
                symlink("pts/ptmx", "/dev/ptmx") != 0) {
                throw std::runtime_error("cannot mount /dev/pts in the stand-in");
            }
            setenv("HOME", "/root", 1);
            text = body();
        } catch (const std::exception& failure) {
            text = std::string("stand-in failed: ") + failure.what();
        }
        const bool written =
            write(text_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        fflush(nullptr);
        _exit(written ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    std::string text = take_memory_text(text_fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        text += "\nstand-in failed: exit status " + std::to_string(status);
    }
    return text;
}

} // namespace e2e
