// SPDX-License-Identifier: MIT
#include "sandbox/daemon_binary.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "sandbox/fd_io.h"

namespace sandbox {
namespace {

// A program name as execvp would find it, resolved on the host before the
// root hides the host's PATH.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string candidate =
            (end > start ? dirs.substr(start, end - start) : std::string(".")) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return name;
}

unique_fd memory_file(const char* name) {
    // Kernels that restrict executable memory files want it asked for;
    // older ones do not know the flag.
#ifdef MFD_EXEC
    unique_fd fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
    if (fd || errno != EINVAL) {
        return fd;
    }
#endif
    return unique_fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
}

unique_fd sealed_copy_of(const std::string& path, const std::string& what, const char* name) {
    const unique_fd source(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) {
        throw std::runtime_error("cannot open " + what + " " + path + ": " + errno_text());
    }
    unique_fd copy = sealed_copy(source.get(), name);
    if (!copy) {
        throw std::runtime_error("cannot copy " + what + " " + path +
                                 " into memory: " + errno_text());
    }
    return copy;
}

} // namespace

unique_fd sealed_copy(int fd, const char* name) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return unique_fd();
    }
    unique_fd copy = memory_file(name);
    if (!copy) {
        return copy;
    }
    off_t offset = 0;
    while (offset < st.st_size) {
        const ssize_t done =
            sendfile(copy.get(), fd, &offset, static_cast<size_t>(st.st_size - offset));
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            if (done == 0) {
                errno = EIO; // the file shrank while it was copied
            }
            return unique_fd();
        }
    }
    // The write seal fails with EBUSY while the kernel still holds a page of
    // the fresh copy elsewhere (a per-CPU batch, on a busy machine): it is
    // let go within moments, so the seal is asked for again, for up to 2 s.
    constexpr int SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    for (int attempt = 0; fcntl(copy.get(), F_ADD_SEALS, SEALS) != 0; ++attempt) {
        if (errno != EBUSY || attempt == 200) {
            return unique_fd();
        }
        const struct timespec pause { 0, 10 * 1000 * 1000 };
        nanosleep(&pause, nullptr);
    }
    return copy;
}

launch_target prepare_launch_target(const std::string& daemon_path,
                                    const std::vector<std::string>& wrapper) {
    launch_target target;
    unique_fd daemon = sealed_copy_of(daemon_path, "the daemon binary", "morvash-remotefs");
    if (wrapper.empty()) {
        target.exec_fd = std::move(daemon);
        target.exec_name = daemon_path;
        target.argv = {"morvash-remotefs"};
        return target;
    }
    const std::string program = find_program(wrapper.front());
    target.exec_fd = sealed_copy_of(program, "the wrapper", "daemon-wrapper");
    target.daemon_fd = std::move(daemon);
    target.exec_name = program;
    target.argv = wrapper;
    // Inside the root the host path of the binary does not exist.
    target.argv.push_back("/proc/self/fd/" + std::to_string(WRAPPED_DAEMON_FD));
    return target;
}

} // namespace sandbox
