// SPDX-License-Identifier: MIT
// remotefs-board-relay: the wire between the emulated board's channel (the
// Linux QEMU's chardev socket behind /dev/smd8) and its peer (the firmware
// QEMU's UART, or a pty for the host tools). An emulated UART hands over one
// byte per write and the daemon drops a frame whose first read is too short,
// so the peer's bytes go on a whole frame per write, as the board's channel
// delivers them; the daemon's bytes go back as they come.
//
// The board side follows the peer: when the peer's socket client goes away
// (its QEMU killed, a reset) the relay closes the board's socket too, so the
// guest sees the host side of its port go, and connects again for the next
// peer.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "peer/frame_splitter.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::chrono::milliseconds FRAME_HOLD_LIMIT{200};
constexpr int BOARD_CONNECT_ATTEMPTS = 100; // 10 s for QEMU's server to appear

volatile sig_atomic_t stop_requested = 0;
void on_stop(int) {
    stop_requested = 1;
}

struct settings {
    std::string board_socket;
    std::string peer_socket; // a server the firmware's QEMU connects to
    std::string peer_link;   // or a symbolic link to a raw pty slave
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "remotefs-board-relay: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void note(const char* text) {
    std::printf("relay: %s\n", text);
    std::fflush(stdout);
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        fail("socket path " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int connect_board(const std::string& path) {
    const sockaddr_un address = unix_address(path);
    for (int attempt = 0; attempt < BOARD_CONNECT_ATTEMPTS && !stop_requested; ++attempt) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            fail("socket");
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        close(fd);
        usleep(100 * 1000);
    }
    fail("connecting to the board's channel socket " + path);
}

int listen_peer(const std::string& path) {
    const sockaddr_un address = unix_address(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0) {
        fail("listening at " + path);
    }
    return fd;
}

int open_peer_pty(const std::string& link) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fail("making a pty");
    }
    termios mode{};
    if (tcgetattr(master, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(master, TCSANOW, &mode);
    }
    const char* slave = ptsname(master);
    if (slave == nullptr || symlink(slave, link.c_str()) != 0) {
        fail("linking " + link + " to the pty");
    }
    // The slave held open here keeps the master readable after a client
    // closes it (a pty whose last slave closes reads EIO).
    const int held = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (held < 0) {
        fail("opening the pty's slave");
    }
    termios slave_mode{};
    if (tcgetattr(held, &slave_mode) == 0) {
        cfmakeraw(&slave_mode);
        tcsetattr(held, TCSANOW, &slave_mode);
    }
    return master;
}

bool write_all(int fd, const uint8_t* data, size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Relays until the peer goes (true) or the board's side does (false).
bool relay(int peer_fd, int board_fd) {
    peer::frame_splitter to_board(false, FRAME_HOLD_LIMIT);
    uint8_t chunk[4096];
    while (!stop_requested) {
        pollfd fds[2] = {{peer_fd, POLLIN, 0}, {board_fd, POLLIN, 0}};
        int timeout_ms = -1;
        if (const auto deadline = to_board.deadline()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - clock_type::now());
            timeout_ms = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
        }
        if (poll(fds, 2, timeout_ms) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        if (fds[0].revents != 0) {
            const ssize_t n = read(peer_fd, chunk, sizeof chunk);
            if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) {
                return true;
            }
            if (n > 0) {
                for (const auto& piece :
                     to_board.feed(chunk, static_cast<size_t>(n), clock_type::now())) {
                    if (!write_all(board_fd, piece.data.data(), piece.data.size())) {
                        return false;
                    }
                }
            }
        }
        if (fds[1].revents != 0) {
            const ssize_t n = read(board_fd, chunk, sizeof chunk);
            if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) {
                return false;
            }
            if (n > 0 && !write_all(peer_fd, chunk, static_cast<size_t>(n))) {
                return true;
            }
        }
        for (const auto& piece : to_board.expire(clock_type::now())) {
            if (!write_all(board_fd, piece.data.data(), piece.data.size())) {
                return false;
            }
        }
    }
    return true;
}

settings parse(int argc, char** argv) {
    settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            break;
        }
        if (option == "--board") {
            s.board_socket = argv[++i];
        } else if (option == "--peer-socket") {
            s.peer_socket = argv[++i];
        } else if (option == "--peer-link") {
            s.peer_link = argv[++i];
        } else {
            break;
        }
    }
    if (s.board_socket.empty() || s.peer_socket.empty() == s.peer_link.empty()) {
        std::fprintf(stderr, "usage: remotefs-board-relay --board SOCKET "
                             "(--peer-socket PATH | --peer-link PATH)\n");
        std::exit(2);
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    const settings s = parse(argc, argv);
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!s.peer_link.empty()) {
        const int master = open_peer_pty(s.peer_link);
        const int board = connect_board(s.board_socket);
        note("ready");
        relay(master, board);
        unlink(s.peer_link.c_str());
        return 0;
    }
    const int listener = listen_peer(s.peer_socket);
    note("ready");
    while (!stop_requested) {
        const int peer_fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer_fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("accepting the peer");
        }
        const int board = connect_board(s.board_socket);
        note("peer connected");
        const bool peer_gone = relay(peer_fd, board);
        close(peer_fd);
        close(board);
        note(peer_gone ? "peer gone: the board's side closed" : "board gone: the peer dropped");
    }
    unlink(s.peer_socket.c_str());
    return 0;
}
