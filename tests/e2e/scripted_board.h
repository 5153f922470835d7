// SPDX-License-Identifier: MIT
// A board that says what its script says: remotefs-peer runs with
// --channel on one end of a raw pty, and this fixture answers its requests
// on the other with replies built from protocol/'s layouts. The tree it
// serves is a lookup the test writes, so it can list names that leave the
// target ("../x", "a/../../x"), carry escape sequences, lie about sizes,
// read without end or list without end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "peer/frame_codec.h"
#include "peer/frame_splitter.h"
#include "protocol/protocol.h"
#include "sandbox/raw_pty.h"
#include "tests/e2e/tool_process.h"

namespace e2e {

// One entry of the board's tree.
struct board_node {
    bool directory = false;
    std::vector<std::string> names; // a directory's listing, in this order
    std::string content;            // a file's bytes
    int64_t reported_size = -1;     // what stat and fsize say; -1: the content's size
    bool endless_reads = false;     // every read brings a full chunk
    bool endless_listing = false;   // the listing never ends (fresh names)
    bool listing_fails = false;     // the first list step answers -1
    uint32_t mode = 0;              // what stat says; 0: a directory's or a file's
};

// A request as the board saw it: the command, its fd field, the path of a
// path command, and the data.
struct board_request {
    uint8_t cmd = 0;
    int32_t fd = 0;
    std::string path;
    peer::bytes data;
    size_t nth = 0; // 1 for the first request of its command, and so on
};

class scripted_board {
  public:
    using lookup_type = std::function<std::optional<board_node>(const std::string& path)>;

    // A tree of fixed nodes, by absolute path without a trailing '/'.
    explicit scripted_board(std::map<std::string, board_node> nodes)
        : lookup_([nodes](const std::string& path) -> std::optional<board_node> {
              const auto found = nodes.find(path);
              if (found == nodes.end()) {
                  return std::nullopt;
              }
              return found->second;
          }) {}
    explicit scripted_board(lookup_type lookup) : lookup_(std::move(lookup)) {}

    // Called before each request is answered, with the tool's process id and
    // the request: for signals and local changes in mid-transfer.
    std::function<void(pid_t tool, const board_request&)> before_answer;
    // Requests the board takes and then answers with nothing, not even its
    // "OK": a board that has stopped answering.
    std::function<bool(const board_request&)> leaves_unanswered;
    // A safety cap for endless reads, so that a tool that never stops fills
    // no disk: after this many reads of an endless file, reads bring 0 bytes.
    size_t endless_read_cap = 20000;
    // What chdir answers (the directory, with its '/'); by default the path
    // asked for.
    std::string chdir_answer;
    // Bytes the board's storage takes in all before its writes come up
    // short, and the free blocks (of 4096 bytes) its statfs reports.
    size_t write_room = SIZE_MAX;
    uint64_t free_blocks = 1000;
    // When set, the statfs record the board answers, every field as given.
    std::optional<rfs_statfs_record> statfs_answer;

    size_t requests_of(uint8_t cmd) const { return counts_[cmd]; }
    size_t requests() const { return total_; }

    // The reply to one request's packet.
    peer::bytes answer(const peer::packet_fields& packet, pid_t tool) {
        ++counts_[packet.cmd];
        board_request request{packet.cmd, packet.fd, path_of(packet), packet.data,
                              counts_[packet.cmd]};
        ++total_;
        if (before_answer) {
            before_answer(tool, request);
        }
        if (leaves_unanswered && leaves_unanswered(request)) {
            return {};
        }
        int8_t status = RFS_STATUS_OK;
        peer::bytes data;
        switch (packet.cmd) {
        case RFS_CMD_STAT: {
            data.resize(RFS_STAT_RECORD_SIZE);
            rfs_stat_record record{};
            if (const std::optional<board_node> node = lookup_(request.path)) {
                record.mode = static_cast<uint16_t>(node->mode != 0   ? node->mode
                                                    : node->directory ? 040755
                                                                      : 0100644);
                record.size = static_cast<uint32_t>(size_of(*node));
                record.nlink = 1;
            } else {
                status = RFS_STATUS_FAILED;
            }
            rfs_pack_stat_record(&record, data.data());
            break;
        }
        case RFS_CMD_LIST:
            status = list_step(request.path, data);
            break;
        case RFS_CMD_OPEN: {
            std::optional<board_node> node = lookup_(request.path);
            const uint32_t flags = packet.data.size() >= RFS_OPEN_TRAILER_SIZE
                                       ? rfs_load_le32(packet.data.data() + packet.data.size() -
                                                       RFS_OPEN_FLAGS_FROM_END)
                                       : 0;
            if (!node && (flags & RFS_OPEN_CREAT) != 0) {
                node = board_node{};
            }
            int32_t fd = RFS_OPEN_FAILED;
            if (node && !node->directory) {
                fd = next_fd_++;
                open_files_[fd] = {*node, 0, 0};
            }
            status = RFS_STATUS_FAILED; // the service answers every open so
            data = value(fd);
            break;
        }
        case RFS_CMD_READ:
            status = read_step(packet.fd, rfs_load_le32(packet.data.data()), data);
            break;
        case RFS_CMD_LSEEK: {
            // From the start only (SEEK_SET), all a resuming tool asks.
            const auto open = open_files_.find(packet.fd);
            const bool fits = open != open_files_.end() &&
                              packet.data.size() >= RFS_LSEEK_REQUEST_SIZE &&
                              rfs_load_le32(packet.data.data() + RFS_LSEEK_WHENCE) == SEEK_SET;
            const auto offset =
                fits ? static_cast<int32_t>(rfs_load_le32(packet.data.data() + RFS_LSEEK_OFFSET))
                     : -1;
            status = fits && offset >= 0 ? RFS_STATUS_OK : RFS_STATUS_FAILED;
            if (status == RFS_STATUS_OK) {
                open->second.position = static_cast<uint64_t>(offset);
            }
            data = value(status == RFS_STATUS_OK ? offset : -1);
            break;
        }
        case RFS_CMD_FSIZE: {
            const auto open = open_files_.find(packet.fd);
            status = open == open_files_.end() ? RFS_STATUS_FAILED : RFS_STATUS_OK;
            data = value(
                open == open_files_.end() ? -1 : static_cast<int32_t>(size_of(open->second.node)));
            break;
        }
        case RFS_CMD_WRITE: {
            const size_t stored = std::min(packet.data.size(), write_room - written_);
            written_ += stored;
            data = value(static_cast<int32_t>(stored));
            break;
        }
        case RFS_CMD_STATFS: {
            data.resize(RFS_STATFS_RECORD_SIZE);
            rfs_statfs_record record{};
            record.bsize = 4096;
            record.blocks = 1000;
            record.bfree = record.bavail = free_blocks;
            if (statfs_answer) {
                record = *statfs_answer;
            }
            rfs_pack_statfs_record(&record, data.data());
            break;
        }
        case RFS_CMD_CLOSE:
            open_files_.erase(packet.fd);
            break;
        case RFS_CMD_MKDIR:
        case RFS_CMD_REMOVE: // (it removes nothing: the tree is the script's)
        case RFS_CMD_FIND:
            status = lookup_(request.path) || packet.cmd == RFS_CMD_MKDIR ? RFS_STATUS_OK
                                                                          : RFS_STATUS_FAILED;
            break;
        case RFS_CMD_CHDIR: {
            const std::string cwd = chdir_answer.empty() ? request.path + "/" : chdir_answer;
            data.assign(cwd.begin(), cwd.end());
            data.push_back(0);
            break;
        }
        case RFS_CMD_PATH_FSIZE: {
            const std::optional<board_node> node = lookup_(request.path);
            status = node ? RFS_STATUS_OK : RFS_STATUS_FAILED;
            data = value(node ? static_cast<int32_t>(size_of(*node)) : -1);
            break;
        }
        default:
            status = RFS_STATUS_FAILED;
            data = value(-1);
            break;
        }
        const peer::bytes reply = peer::build_packet(
            packet.cmd, rfs_expected_reply_fd(packet.cmd, packet.fd), data,
            rfs_reply_origin(packet.cmd), RFS_KIND_FILE_PACKET, static_cast<uint8_t>(status));
        peer::bytes out(RFS_FRAME_ACK, RFS_FRAME_ACK + RFS_FRAME_ACK_SIZE);
        const peer::bytes frame = peer::wrap_frame(reply);
        out.insert(out.end(), frame.begin(), frame.end());
        return out;
    }

  private:
    struct open_file {
        board_node node;
        uint64_t position;
        size_t reads;
    };

    static std::string path_of(const peer::packet_fields& packet) {
        if (rfs_is_descriptor_command(packet.cmd)) {
            return {};
        }
        size_t length = packet.data.size();
        if (packet.cmd == RFS_CMD_OPEN && length >= RFS_OPEN_TRAILER_SIZE) {
            length -= RFS_OPEN_TRAILER_SIZE;
        }
        std::string path(packet.data.begin(), packet.data.begin() + static_cast<long>(length));
        path = path.substr(0, path.find('\0'));
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        return path;
    }

    static uint64_t size_of(const board_node& node) {
        return node.reported_size >= 0 ? static_cast<uint64_t>(node.reported_size)
                                       : node.content.size();
    }

    static peer::bytes value(int32_t number) {
        peer::bytes data(RFS_VALUE_REPLY_SIZE);
        rfs_store_le32_signed(data.data(), number);
        return data;
    }

    int8_t list_step(const std::string& dir, peer::bytes& data) {
        data.assign(RFS_LIST_ENTRY_SIZE, 0);
        const std::optional<board_node> node = lookup_(dir);
        if (!node || !node->directory || node->listing_fails) {
            walk_dir_.clear();
            return RFS_STATUS_FAILED;
        }
        if (dir != walk_dir_) {
            walk_dir_ = dir;
            walk_index_ = 0;
        }
        std::string name;
        if (node->endless_listing) {
            name = "e" + std::to_string(endless_names_++);
        } else if (walk_index_ < node->names.size()) {
            name = node->names[walk_index_++];
        } else {
            walk_dir_.clear(); // the end: the next step starts again
        }
        std::copy(name.begin(),
                  name.begin() + static_cast<long>(std::min(name.size(), RFS_LIST_ENTRY_NAME_SIZE)),
                  data.begin() + static_cast<long>(RFS_LIST_ENTRY_NAME));
        if (!name.empty()) {
            const std::optional<board_node> entry = lookup_(dir + "/" + name);
            rfs_store_le32(data.data() + RFS_LIST_ENTRY_FILE_SIZE,
                           entry ? static_cast<uint32_t>(size_of(*entry)) : 0);
        }
        return RFS_STATUS_OK;
    }

    int8_t read_step(int32_t fd, uint32_t count, peer::bytes& data) {
        const auto found = open_files_.find(fd);
        if (found == open_files_.end()) {
            return RFS_STATUS_FAILED;
        }
        open_file& file = found->second;
        const size_t most = std::min<size_t>(count, RFS_MAX_PACKET_DATA);
        if (file.node.endless_reads) {
            if (file.reads++ < endless_read_cap) {
                data.assign(most, 'x');
            }
            return RFS_STATUS_OK;
        }
        const std::string& content = file.node.content;
        const size_t from = std::min<size_t>(file.position, content.size());
        const size_t take = std::min(most, content.size() - from);
        data.assign(content.begin() + static_cast<long>(from),
                    content.begin() + static_cast<long>(from + take));
        file.position += take;
        return RFS_STATUS_OK;
    }

    lookup_type lookup_;
    std::array<size_t, 256> counts_{};
    size_t total_ = 0;
    std::map<int32_t, open_file> open_files_;
    int32_t next_fd_ = 3;
    std::string walk_dir_;
    size_t walk_index_ = 0;
    size_t endless_names_ = 0;
    size_t written_ = 0;
};

// Answers every whole request frame that has come from the tool (child) on
// the board's end of its channel, each in one write.
inline void answer_board_requests(int channel, peer::frame_splitter& splitter,
                                  scripted_board& board, pid_t child) {
    uint8_t chunk[4096];
    const ssize_t got = read(channel, chunk, sizeof chunk);
    if (got <= 0) {
        return;
    }
    for (const peer::stream_piece& piece :
         splitter.feed(chunk, static_cast<size_t>(got), std::chrono::steady_clock::now())) {
        if (piece.kind != peer::piece_kind::frame) {
            continue;
        }
        const peer::packet_fields packet = peer::parse_packet(
            piece.data.data() + RFS_FRAME_HEAD_SIZE, piece.data.size() - RFS_FRAME_OVERHEAD);
        const peer::bytes reply = board.answer(packet, child);
        if (write(channel, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
            throw std::runtime_error("short write to the tool's channel");
        }
    }
}

// The tool's arguments before the case's own: the board's channel, and how
// long the tool waits for each reply.
inline std::vector<std::string> board_tool_args(const std::string& channel,
                                                std::chrono::milliseconds reply_timeout) {
    return {"remotefs-peer", "--channel", channel, "--timeout",
            std::to_string(reply_timeout.count())};
}

// Runs the tool at tool_path with --channel on a fresh raw pty whose other
// end `board` answers, and `args` after it; standard input is empty.
// Standard error is a terminal (a pty of its own) when `error_terminal`.
inline tool_output run_against_board(
    const std::string& tool_path, scripted_board& board, const std::vector<std::string>& args,
    std::chrono::seconds limit = std::chrono::seconds(60), bool error_terminal = false,
    std::chrono::milliseconds reply_timeout = std::chrono::milliseconds(5000)) {
    sandbox::raw_pty pty = sandbox::open_raw_pty("the scripted board");
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (error_terminal) {
        sandbox::raw_pty terminal = sandbox::open_raw_pty("the tool's standard error");
        close(err_pipe[0]);
        close(err_pipe[1]);
        err_pipe[0] = terminal.master.release();
        err_pipe[1] = terminal.slave.release();
    }
    std::vector<std::string> argv = board_tool_args(pty.slave_path, reply_timeout);
    argv.insert(argv.end(), args.begin(), args.end());
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t child = start_program(tool_path, argv, nothing, out_pipe[1], err_pipe[1]);
    close(nothing);
    close(out_pipe[1]);
    close(err_pipe[1]);
    peer::frame_splitter splitter(false, std::chrono::milliseconds(1000));
    return collect_program(child, out_pipe[0], err_pipe[0], limit, pty.master.get(), [&] {
        answer_board_requests(pty.master.get(), splitter, board, child);
    });
}

// Runs the tool as run_against_board does, with no command: its prompt, on
// a terminal of its own (standard input, output and error). Each time it
// has printed, `keys` is asked with all it printed so far (out), and what it
// returns is typed. Standard error is the same terminal, so err stays empty.
inline tool_output
run_at_prompt_against_board(const std::string& tool_path, scripted_board& board,
                            const std::function<std::string(const std::string& screen)>& keys,
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
    sandbox::raw_pty pty = sandbox::open_raw_pty("the scripted board");
    // A terminal as a user's is, with its line discipline and a size.
    sandbox::raw_pty terminal = sandbox::open_cooked_pty("the tool's terminal");
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    ioctl(terminal.master.get(), TIOCSWINSZ, &size);
    std::vector<std::string> argv =
        board_tool_args(pty.slave_path, std::chrono::milliseconds(600000));
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            dup2(terminal.slave.get(), fd);
        }
        // No terminal capabilities and no key bindings of the user's.
        setenv("TERM", "dumb", 1);
        setenv("INPUTRC", "/dev/null", 1);
        std::vector<char*> pointers;
        for (std::string& arg : argv) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        execv(tool_path.c_str(), pointers.data());
        _exit(127);
    }
    terminal.slave.reset();
    tool_output run;
    peer::frame_splitter splitter(false, std::chrono::milliseconds(1000));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            run.timed_out = true;
            break;
        }
        pollfd waits[2] = {{terminal.master.get(), POLLIN, 0}, {pty.master.get(), POLLIN, 0}};
        if (poll(waits, 2, 100) <= 0) {
            continue;
        }
        if ((waits[1].revents & POLLIN) != 0) {
            answer_board_requests(pty.master.get(), splitter, board, child);
        }
        if (waits[0].revents != 0) {
            char chunk[4096];
            const ssize_t got = read(terminal.master.get(), chunk, sizeof chunk);
            if (got <= 0) {
                break; // the tool has closed its terminal: it has ended
            }
            run.out.append(chunk, static_cast<size_t>(got));
            const std::string typed = keys(run.out);
            if (!typed.empty() && write(terminal.master.get(), typed.data(), typed.size()) !=
                                      static_cast<ssize_t>(typed.size())) {
                throw std::runtime_error("cannot type at the tool's terminal");
            }
        }
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return run;
}

} // namespace e2e
