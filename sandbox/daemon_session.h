// SPDX-License-Identifier: MIT
// A running daemon in a throw-away root, with its channel on a raw pty whose
// master is the peer's end. The host tools, end-to-end tests, benchmarks and
// smoke tests all start the unmodified daemon binary through this.
//
// Processes: the tool forks a keeper, which enters new user, mount, PID,
// network, IPC, UTS and cgroup namespaces, forks the daemon as the first
// process of that PID namespace (root of the user namespace with two
// capabilities left, no_new_privs, a session keyring, an environment and a
// system call filter of its own) and relays its output, so the daemon
// never blocks on its log however long the tool leaves it unread. The daemon
// dies with the keeper, the keeper with the thread that started the session,
// and every mount lives only in the keeper's mount namespace, so nothing
// outlives the session, not even a killed tool. The keeper stays after the
// daemon exits, so the tree the daemon left can still be inspected
// (run_inside) until the session ends. A session is used from one thread.
// docs/host-emulation.md tells the whole story.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sandbox {

struct session_options {
    std::string daemon_path;          // the binary to run, a host path
    std::vector<std::string> wrapper; // e.g. {"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"}
    std::string root_dir;             // "" = fresh tmpfs; else this directory becomes "/"
    bool with_channel = true;         // false: no /dev/smd8, to see the five open attempts
    // The channel's pty left cooked, as a board's UART is before anyone sets
    // it (the daemon makes it raw); every channel offered later is the same.
    bool cooked_channel = false;
    // The size of the tmpfs root; with root_dir, how much of DIR's file
    // system the session may take before DIR turns read-only inside (k, m, g).
    std::string root_size = "512m";
    // The size of a card inserted without one (insert_card()).
    std::string card_size = "512m";
    // The daemon's sync() flushes the host's file systems, as a board's
    // flushes its flash; by default it is answered at once, flushing nothing.
    bool host_sync = false;
    // Added to the daemon's own environment ("NAME=value"), which otherwise
    // holds only PATH (and a sanitizer's options): nothing of the tool's.
    std::vector<std::string> environment;
};

class daemon_session {
  public:
    // Starts the daemon and, with a channel, waits until it has opened
    // /dev/smd8. Throws std::runtime_error with one clear line when the root
    // cannot be built (no privileges, no user namespaces, ...) or the daemon
    // cannot be executed.
    explicit daemon_session(const session_options& options);
    // Ends the daemon and releases every mount.
    ~daemon_session();
    daemon_session(const daemon_session&) = delete;
    daemon_session& operator=(const daemon_session&) = delete;

    // The peer's end of the channel (pty master, raw, blocking unless the
    // caller changes it), or -1 without channel. The session keeps the slave
    // open until it ends, so reads never fail with EIO, not even after the
    // daemon exited: a reader should use a time-out (and running()).
    int channel() const;

    // The peer's end hangs up, as when the peer processor resets or its
    // channel goes away: the pty master and the session's copy of the slave
    // are closed and /dev/smd8 is withdrawn from the root, so the daemon
    // finds no channel to open again until offer_channel(). channel() is -1
    // after it. Throws std::runtime_error when the root cannot be changed.
    void hang_up_channel();
    // Binds a fresh pty's slave at /dev/smd8 in the root in place of what was
    // there; channel() is its master from now on. Returns at once: the daemon
    // opens it when it next tries (wait_for_channel_open).
    void offer_channel();
    // The emulated peer restarts: a fresh channel offered, then the old one
    // hung up, the new master taking the old one's descriptor number and
    // file status flags, so a client on channel() carries on with it.
    void restart_peer();
    // Waits until the daemon holds the channel offered last open and waits on
    // it again; false on time-out or once the daemon has ended.
    bool wait_for_channel_open(std::chrono::milliseconds limit);

    // Everything the daemon printed on standard output / error so far, raw
    // ("\n\r" line ends kept). Reads what is available without blocking.
    const std::string& stdout_text();
    const std::string& stderr_text();
    // The session collects the log all along (the daemon never waits on
    // it); this drops what was collected so far, for long runs.
    void clear_logs();
    // Hands what was collected since the last call (or clear_logs) to the
    // caller, in place of what out and err held, and forgets it here: a
    // reader that keeps the log itself holds it once, and bounds it.
    void take_logs(std::string& out, std::string& err);
    // Waits until standard output holds `needle` at or after byte `from`;
    // returns the offset just past it, or npos on time-out or once the
    // daemon has exited without printing it.
    size_t wait_for_stdout(const std::string& needle, size_t from, std::chrono::milliseconds limit);
    size_t wait_for_stderr(const std::string& needle, size_t from, std::chrono::milliseconds limit);

    // Mounts a tmpfs (size like "16m"; "" = the session's card_size) at /media/sdcard
    // inside the daemon's namespace, or unmounts it. Throws on failure.
    void insert_card(const std::string& size = "");
    void eject_card();

    // Runs fn in a forked child inside the daemon's mount namespace and root,
    // as root of its user namespace with every capability there (outside its
    // PID namespace: the daemon is /proc/1 there), to prepare or
    // inspect the tree the daemon sees. Returns fn's result as the child's
    // exit status (0 to 255). Throws when the namespace cannot be entered or
    // fn throws. Works until the session ends, also after the daemon exited.
    int run_inside(const std::function<int()>& fn);

    // Waits for the daemon to exit by itself; returns its exit status
    // (128 + signal when killed), or -1 on time-out.
    int wait_exit(std::chrono::milliseconds limit);
    bool running();
    // True once the session has added more than root_size to its root_dir:
    // the directory was made read-only inside (or, with a file of it open for
    // writing, the daemon was ended), and a warning line went to stderr.
    bool root_bound_reached();
    // The daemon's process id as this process sees it.
    pid_t daemon_pid() const;

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace sandbox
