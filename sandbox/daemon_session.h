// A running daemon in a throw-away root, with its channel on a raw pty whose
// master is the peer's end. The host tools, end-to-end tests, benchmarks and
// smoke tests all start the unmodified daemon binary through this.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace sandbox {

struct session_options {
    std::string daemon_path;       // the binary to run
    std::vector<std::string> wrapper; // e.g. {"qemu-aarch64"}: run the daemon through it
    std::string root_dir;          // "" = fresh tmpfs; else this directory becomes "/"
    bool with_channel = true;      // false: no /dev/smd8, to see the five open attempts
};

class daemon_session {
public:
    // Starts the daemon; throws std::runtime_error with one clear line when the
    // root cannot be built (no privileges, no user namespaces, ...).
    explicit daemon_session(const session_options& options);
    // Ends the daemon and releases every mount.
    ~daemon_session();
    daemon_session(const daemon_session&) = delete;
    daemon_session& operator=(const daemon_session&) = delete;

    // The peer's end of the channel (pty master, raw), or -1 without channel.
    int channel() const;

    // Everything the daemon printed on standard output / error so far
    // (reads what is available without blocking).
    const std::string& stdout_text();
    const std::string& stderr_text();
    // Waits until standard output holds `needle` at or after byte `from`;
    // returns the offset just past it, or npos on time-out.
    size_t wait_for_stdout(const std::string& needle, size_t from,
                           std::chrono::milliseconds limit);
    size_t wait_for_stderr(const std::string& needle, size_t from,
                           std::chrono::milliseconds limit);

    // Mounts a tmpfs (size like "16m"; "" = default) at /media/sdcard inside
    // the daemon's namespace, or unmounts it. Throws on failure.
    void insert_card(const std::string& size = "");
    void eject_card();

    // Runs fn inside the daemon's mount namespace and root (in a forked child),
    // to prepare or inspect the tree the daemon sees. Returns fn's exit status.
    int run_inside(const std::function<int()>& fn);

    // Waits for the daemon to exit by itself; returns its exit status, or -1
    // on time-out.
    int wait_exit(std::chrono::milliseconds limit);
    bool running();
    pid_t daemon_pid() const;

private:
    struct impl;
    impl* impl_;
};

} // namespace sandbox
