// SPDX-License-Identifier: MIT
#include "peer/tool/serve_endpoint.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <termios.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace peer_tool {
namespace {

// Creates the channel's host end at PATH, either a symbolic link to a pty slave or a listening
// Unix socket, and hands out the descriptors for it. The constructor does all the creating and
// records the device and inode of what it made, which remove() compares before unlinking. In
// socket mode accept_client() fills connection_, refuse_waiting_client() acts only while it is
// filled, and close_connection() empties it for the next client. drop_client() closes the listener
// too, after which both accepting methods return false.
std::string errno_text() {
    return strerror(errno);
}

bool fits_socket_address(const std::string& path) {
    // Strictly less, to leave room for the terminating null: with Linux's 108-byte sun_path, 107
    // characters fit and 108 do not.
    return path.size() < sizeof(sockaddr_un::sun_path);
}

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating null as well. There is no length check here, so the path must have
    // passed fits_socket_address().
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

} // namespace

std::string existing_path_refusal(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0) {
        return path + " exists already; serve replaces nothing (remove it or choose another path)";
    }
    return "";
}

serve_endpoint::serve_endpoint(endpoint_kind kind, const std::string& path)
    : kind_(kind), path_(path) {
    if (kind == endpoint_kind::link) {
        pty_ = sandbox::open_raw_pty("the serve link");
        // symlink() never replaces what is there.
        if (symlink(pty_.slave_path.c_str(), path.c_str()) != 0) {
            throw std::runtime_error(errno == EEXIST
                                         ? existing_path_refusal(path)
                                         : "cannot make the link " + path + ": " + errno_text());
        }
    } else {
        if (!fits_socket_address(path)) {
            throw std::runtime_error("the socket path " + path + " is longer than " +
                                     std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
        }
        listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener_) {
            throw std::runtime_error("cannot make a socket: " + errno_text());
        }
        // Bound and listening under a name of its own first, then linked to
        // PATH, so a client that finds PATH can connect at once; link()
        // never replaces what is there. A path too long for the temporary
        // name is bound directly.
        const std::string temporary = path + ".serve-" + std::to_string(getpid());
        // With process id 4321 the suffix adds 11 characters, so on Linux a path of up to 96
        // characters is staged and one of 97 to 107 is bound directly.
        const bool staged = fits_socket_address(temporary);
        const std::string bound = staged ? temporary : path;
        const sockaddr_un address = socket_address(bound);
        if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0) {
            throw std::runtime_error(errno == EADDRINUSE
                                         ? existing_path_refusal(bound)
                                         : "cannot make the socket " + bound + ": " + errno_text());
        }
        if (listen(listener_.get(), 1) != 0) {
            // The text is built before unlink(), which may change errno.
            const std::string failure = "cannot listen on " + bound + ": " + errno_text();
            unlink(bound.c_str());
            throw std::runtime_error(failure);
        }
        if (staged) {
            const int linked = link(temporary.c_str(), path.c_str());
            // Kept because unlink() may overwrite errno before the message is chosen. Unlinking
            // drops only the temporary name; after a successful link() the socket lives on under
            // PATH.
            const int link_error = errno;
            unlink(temporary.c_str());
            if (linked != 0) {
                errno = link_error;
                throw std::runtime_error(errno == EEXIST ? existing_path_refusal(path)
                                                         : "cannot make the socket " + path + ": " +
                                                               errno_text());
            }
        }
    }
    struct stat status {};
    // lstat() describes the symbolic link itself, not the pty slave behind it, so remove() must
    // use lstat() too for the numbers to match.
    if (lstat(path.c_str(), &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }
    made_ = true;
}

serve_endpoint::~serve_endpoint() {
    remove();
}

void serve_endpoint::remove() {
    if (!made_) {
        return;
    }
    // Cleared first, so a later call, such as the destructor's, does nothing.
    made_ = false;
    struct stat status {};
    if (lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
        unlink(path_.c_str());
    }
}

int serve_endpoint::client_fd() const {
    return kind_ == endpoint_kind::link ? pty_.master.get() : connection_.get();
}

int serve_endpoint::listen_fd() const {
    return listener_.get();
}

bool serve_endpoint::accept_client() {
    if (kind_ != endpoint_kind::socket || connection_ || !listener_) {
        return false;
    }
    connection_.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return static_cast<bool>(connection_);
}

bool serve_endpoint::refuse_waiting_client(const std::string& line) {
    if (kind_ != endpoint_kind::socket || !connection_ || !listener_) {
        return false;
    }
    // SOCK_NONBLOCK applies to the accepted socket, not to the listener, so accept4() itself waits
    // if no client is queued. Call this once listen_fd() is readable.
    const sandbox::unique_fd waiting(
        accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!waiting) {
        return false;
    }
    // One line in a fresh socket's buffer: it never waits.
    if (send(waiting.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) {
        // The client went already; it is refused all the same.
    }
    return true;
}

size_t serve_endpoint::drop_unread() {
    if (kind_ != endpoint_kind::link) {
        return 0;
    }
    int queued = 0;
    if (ioctl(pty_.slave.get(), FIONREAD, &queued) != 0) {
        queued = 0;
    }
    tcflush(pty_.slave.get(), TCIFLUSH);
    return static_cast<size_t>(queued);
}

void serve_endpoint::close_connection() {
    connection_.reset();
}

// PATH itself stays in place until remove().
void serve_endpoint::drop_client() {
    connection_.reset();
    listener_.reset();
}

} // namespace peer_tool
