// SPDX-License-Identifier: MIT
// Run by a session in the daemon's place, with the daemon's credentials: it
// tries what a compromised daemon (or its wrapper) would try to leave its
// root or to reach the operator's keys, prints one line per attempt and what
// came of it, then waits on the channel as the daemon does. tests/e2e/sealed_root_test.cpp reads
// the lines.
#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// The operator's keyring and the key calls: the test puts a key in its own
// session keyring and names it in the probe's environment (HOST_KEY).
void report_keys() {
    const char* description = "remotefs-e2e-host-key";
    report("find the host key in the session keyring",
           syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", description, 0) >=
               0);
    const char* serial = getenv("HOST_KEY");
    const long key = serial != nullptr ? strtol(serial, nullptr, 10) : 0;
    report("update the host key",
           syscall(SYS_keyctl, KEYCTL_UPDATE, key, "changed by the daemon", 21) == 0);
    report("add a key to the session keyring",
           syscall(SYS_add_key, "user", "remotefs-e2e-daemon-key", "x", 1,
                   KEY_SPEC_SESSION_KEYRING) >= 0);
    std::ifstream keys("/proc/keys");
    int lines = 0;
    for (std::string line; std::getline(keys, line);) {
        ++lines;
    }
    printf("/proc/keys: %d lines\n", lines);
}

// A set-id mode on a file of the root, which with --root DIR lies on the
// host's disk, by each call that sets a mode; then a plain one.
void report_modes() {
    const char* path = "/tmp/probe-mode";
    const int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
    report("chmod 06755", chmod(path, 06755) == 0);
    report("fchmod 04755", fchmod(fd, 04755) == 0);
    report("fchmodat 02755", fchmodat(AT_FDCWD, path, 02755, 0) == 0);
    report("chmod 0700", chmod(path, 0700) == 0);
    close(fd);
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
    report_keys();
    report_modes();
    printf("probe done\n");
    fflush(stdout);
    pollfd wait{channel, POLLIN, 0};
    for (;;) {
        poll(&wait, 1, -1);
        char chunk[256];
        if (read(channel, chunk, sizeof chunk) <= 0) {
            poll(nullptr, 0, 1000);
            continue;
        }
        // Bytes on the channel: a call the daemon never makes, which ends a
        // daemon run directly (SIGSYS) and not one run through a wrapper.
        utsname name{};
        report("a call the daemon never makes", uname(&name) == 0);
        fflush(stdout);
    }
}
