// SPDX-License-Identifier: MIT
// The host side of the emulated channel that serve offers at PATH: a symbolic
// link to a raw pty slave any program opens like a device, or a Unix stream
// socket server (what QEMU's -chardev socket,path=PATH connects to). PATH is
// made without replacing anything, and removed at the end only while it is
// still the one serve made.
#pragma once

#include <sys/types.h>

#include <string>

#include "sandbox/raw_pty.h"
#include "sandbox/unique_fd.h"

namespace peer_tool {

enum class endpoint_kind { link, socket };

class serve_endpoint {
  public:
    // Throws std::runtime_error with one line when PATH cannot be made: it
    // exists already (whatever it is), its folder is missing, a socket path
    // is too long.
    serve_endpoint(endpoint_kind kind, const std::string& path);
    ~serve_endpoint();
    serve_endpoint(const serve_endpoint&) = delete;
    serve_endpoint& operator=(const serve_endpoint&) = delete;

    // Removes PATH if it is still the one made here. Safe to call twice.
    void remove();

    endpoint_kind kind() const { return kind_; }
    // The link: the pty master, always there. The socket: the connection,
    // -1 while no client is connected.
    int client_fd() const;
    // The socket's listening descriptor, else -1.
    int listen_fd() const;
    // Accepts the waiting client (socket only); true when one was taken.
    bool accept_client();
    // While a client is connected: accepts the next one waiting, writes it
    // `line` and closes it; true when one was refused.
    bool refuse_waiting_client(const std::string& line);
    // The client disconnected (socket only): no more connections are taken.
    void drop_client();
    // The client disconnected (socket only): the next one may connect.
    void close_connection();
    // Where the link points (the pty slave), for the trace.
    const std::string& slave_path() const { return pty_.slave_path; }
    // --link: drops what was written to the client and not read by it yet
    // (the pty's queue towards its slave); returns how many bytes that was.
    size_t drop_unread();

  private:
    endpoint_kind kind_;
    std::string path_;
    bool made_ = false;
    dev_t device_ = 0; // of PATH as made, so a replaced PATH is left alone
    ino_t inode_ = 0;
    sandbox::raw_pty pty_;
    sandbox::unique_fd listener_;
    sandbox::unique_fd connection_;
};

// One line when PATH exists already (even as a dangling link), else "".
std::string existing_path_refusal(const std::string& path);

} // namespace peer_tool
