// SPDX-License-Identifier: MIT
// Run by a session in the daemon's place, with the daemon's credentials: it
// tries what a compromised daemon (or its wrapper) would try to leave its
// root, prints one line per attempt and what came of it, then waits on the
// channel as the daemon does. tests/e2e/sealed_root_test.cpp reads the lines.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string outcome(bool done) {
    return done ? "done" : strerror(errno);
}

void report(const char* what, bool done) {
    printf("%s: %s\n", what, outcome(done).c_str());
}

// Opens the directory's handle again through the /usr mount: with
// CAP_DAC_READ_SEARCH over the host's namespace a handle reaches any inode of
// the file system under /usr, the host disk's root directory among them.
bool reopen_by_handle(const char* path) {
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<file_handle*>(storage);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (name_to_handle_at(AT_FDCWD, path, handle, &mount_id, 0) != 0) {
        printf("name_to_handle_at %s: %s\n", path, strerror(errno));
        return false;
    }
    const int mount_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = open_by_handle_at(mount_fd, handle, O_RDONLY | O_DIRECTORY);
    const int saved = errno;
    if (fd >= 0) {
        close(fd);
    }
    close(mount_fd);
    errno = saved;
    return fd >= 0;
}

bool write_under_proc_sys() {
    const int fd = open("/proc/sys/kernel/hostname", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, "probe", 5) == 5;
    const int saved = errno;
    close(fd);
    errno = saved;
    return written;
}

// "NoNewPrivs: 1" and the capability sets, from the process's own status.
void report_status() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        for (const char* field :
             {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:", "NoNewPrivs:"}) {
            if (line.compare(0, strlen(field), field) == 0) {
                printf("%s\n", line.c_str());
            }
        }
    }
}

} // namespace

int main() {
    const int channel = open("/dev/smd8", O_RDWR | O_NOCTTY | O_CLOEXEC);
    report("remount /usr read-write",
           mount(nullptr, "/usr", nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0);
    report("mount a tmpfs", mount("probe", "/tmp", "tmpfs", 0, "size=1m") == 0);
    report("mount a proc", mount("proc", "/tmp", "proc", 0, nullptr) == 0);
    report("write under /proc/sys", write_under_proc_sys());
    report("open_by_handle_at through /usr", reopen_by_handle("/usr"));
    report_status();
    printf("probe done\n");
    fflush(stdout);
    pollfd wait{channel, POLLIN, 0};
    for (;;) {
        poll(&wait, 1, -1);
        char chunk[256];
        if (read(channel, chunk, sizeof chunk) <= 0) {
            poll(nullptr, 0, 1000);
        }
    }
}
