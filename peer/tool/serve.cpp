// SPDX-License-Identifier: MIT
#include "peer/tool/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "peer/frame_splitter.h"
#include "peer/hex.h"
#include "peer/tool/client_output.h"
#include "peer/tool/daemon_log.h"
#include "peer/tool/link_watch.h"
#include "peer/tool/log_tail.h"
#include "peer/tool/serve_endpoint.h"
#include "peer/tool/serve_trace.h"
#include "peer/tool/words.h"
#include "protocol/protocol.h"
#include "sandbox/daemon_session.h"
#include "sandbox/fd_io.h"
#include "sandbox/user_root.h"

namespace peer_tool {
namespace {

using clock = std::chrono::steady_clock;

// How long the beginning of a frame waits for its next byte before it goes to
// the daemon as it is. A link that cuts frames (an emulated UART, a loaded
// host) pauses for far less inside one; a client that never finishes its
// frame must not hold back what it sends after it for good.
constexpr std::chrono::milliseconds HOLD_LIMIT{500};
// How often the daemon's log is looked at while the channel is quiet.
constexpr int LOG_LOOK_MS = 20;
constexpr size_t READ_CHUNK = 4096;
// A client that takes none of the daemon's bytes for this long is dropped
// (a socket's) or loses what waits for it (the link's), and so is one for
// which more than the byte limit waits: serve and the daemon never wait on
// a client.
constexpr std::chrono::seconds CLIENT_STALL_LIMIT{10};
constexpr size_t CLIENT_BYTE_LIMIT = 1024 * 1024;
// After a client let go of PATH, how long its last bytes may take to arrive
// at serve's end of the pty.
constexpr int LAST_BYTES_MS = 50;
// Written to the daemon when a link client left a frame unfinished that the
// daemon may hold: more bytes than any frame can still need, none a start
// marker, so the daemon drops the frame it holds and every byte after it.
constexpr size_t FLUSH_FILLER_SIZE = RFS_MAX_FRAME_SIZE;
constexpr const char SECOND_CLIENT_REFUSAL[] =
    "remotefs-peer serve: refused: another client is connected already\n";
constexpr const char PROMPT[] = "serve> ";

volatile sig_atomic_t stop_signal = 0;
int signal_pipe_in = -1;

void on_signal(int number) {
    if (number == SIGINT || number == SIGTERM) {
        stop_signal = number;
    }
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    if (write(signal_pipe_in, &byte, 1) < 0) {
        // The pipe is full of signals already; the loop will see them.
    }
    errno = saved;
}

// SIGINT and SIGTERM end the run; SIGUSR1 inserts a card, SIGUSR2 ejects it.
// Installed only once the session runs, so the keeper never inherits them.
sandbox::unique_fd catch_serve_signals() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe: ") + strerror(errno));
    }
    signal_pipe_in = ends[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a write that waits returns EINTR and sees the stop.
    for (const int number : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
        sigaction(number, &action, nullptr);
    }
    // A client or a reader of the trace that goes away is a write error, not
    // the end of the process (which must still remove PATH).
    signal(SIGPIPE, SIG_IGN);
    return sandbox::unique_fd(ends[0]);
}

bool stop_requested() {
    return stop_signal != 0;
}

// Writes all of data to a non-blocking descriptor; false when it fails or a
// stop is requested while it cannot take more. While it waits, `readable`
// is called whenever the descriptor has bytes to read (the daemon's reply
// to what it was given, which it must be able to write to go on reading).
bool write_whole(int fd, const uint8_t* data, size_t count, const std::function<void()>& readable) {
    while (count > 0) {
        const ssize_t done = write(fd, data, count);
        if (done > 0) {
            data += done;
            count -= static_cast<size_t>(done);
            continue;
        }
        if (done < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (stop_requested()) {
                return false;
            }
            pollfd entry{fd, POLLOUT | POLLIN, 0};
            if (poll(&entry, 1, 100) > 0 && (entry.revents & POLLIN) != 0) {
                readable();
            }
            continue;
        }
        return false;
    }
    return true;
}

// Prints above readline's prompt when there is one, so the trace never
// tangles with the line being typed.
class terminal_output {
  public:
    void set_prompt(bool active) { prompt_ = active; }
    void print(const std::string& text) {
        if (!prompt_) {
            fputs(text.c_str(), stdout);
            fflush(stdout);
            return;
        }
        char* typed = rl_copy_text(0, rl_end);
        const int point = rl_point;
        rl_save_prompt();
        rl_replace_line("", 0);
        rl_redisplay();
        fputs(text.c_str(), stdout);
        fflush(stdout);
        rl_restore_prompt();
        rl_replace_line(typed, 0);
        rl_point = point;
        rl_redisplay();
        free(typed);
    }

  private:
    bool prompt_ = false;
};

// Lines handed over by readline's callback interface.
struct prompt_lines {
    std::vector<std::string> lines;
    bool ended = false;
};
prompt_lines* prompt_target = nullptr;

void take_prompt_line(char* raw) {
    if (raw == nullptr) {
        prompt_target->ended = true;
        return;
    }
    if (*raw != 0) {
        add_history(raw);
    }
    prompt_target->lines.emplace_back(raw);
    free(raw);
}

// The daemon's log, followed line by line into the trace; of it serve
// keeps the tail alone (log_tail.h), for its log command.
class log_follower {
  public:
    void follow(sandbox::daemon_session& session, serve_trace& trace, bool to_the_end = false) {
        session.take_logs(taken_out_, taken_err_);
        out_.append(taken_out_);
        err_.append(taken_err_);
        take(out_, out_at_, "log", trace, to_the_end);
        take(err_, err_at_, "err", trace, to_the_end);
    }
    const log_tail& out() const { return out_; }
    const log_tail& err() const { return err_; }

  private:
    // The service ends its lines "\n\r", so a line's '\r' arrives at the
    // start of the next one: both are dropped.
    static void take(const log_tail& tail, size_t& at, const char* stream, serve_trace& trace,
                     bool to_the_end) {
        const std::string& text = tail.text();
        // Positions count from the session's start; the tail holds the end.
        size_t from = at > tail.dropped() ? at - tail.dropped() : 0;
        for (;;) {
            size_t end = text.find('\n', from);
            if (end == std::string::npos) {
                if (!to_the_end || from >= text.size()) {
                    break;
                }
                end = text.size();
            }
            std::string line = text.substr(from, end - from);
            from = std::min(end + 1, text.size());
            line.erase(0, line.find_first_not_of('\r'));
            while (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                trace.log_line(stream, line);
            }
        }
        at = tail.dropped() + from;
    }

    log_tail out_, err_;
    std::string taken_out_, taken_err_; // what the session handed over last
    size_t out_at_ = 0;
    size_t err_at_ = 0;
};

struct serve_settings {
    endpoint_kind kind = endpoint_kind::socket;
    std::string path;
    bool raw_bytes = false;
    bool peer_restarts = false; // a client's leaving restarts the peer
};

class server {
  public:
    server(const serve_settings& settings, sandbox::daemon_session& session, serve_trace& trace,
           terminal_output& output)
        : settings_(settings), session_(session), trace_(trace), output_(output),
          to_daemon_(false, HOLD_LIMIT), to_client_(true, HOLD_LIMIT),
          for_client_(CLIENT_BYTE_LIMIT, CLIENT_STALL_LIMIT) {}

    // --link: who has PATH open, to drop what a client leaves unfinished.
    void watch_link(link_watch* watch) { link_watch_ = watch; }

    // Runs until the end; returns the exit status.
    int run(serve_endpoint& endpoint, int signals, bool read_commands) {
        endpoint_ = &endpoint;
        const bool prompt = read_commands && isatty(STDIN_FILENO) != 0;
        prompt_lines typed;
        if (prompt) {
            // Signals are serve's own; readline must not install handlers.
            rl_catch_signals = 0;
            rl_catch_sigwinch = 0;
            prompt_target = &typed;
            rl_callback_handler_install(PROMPT, take_prompt_line);
            output_.set_prompt(true);
        }
        const int status = loop(endpoint, signals, read_commands, prompt, typed);
        if (prompt) {
            output_.set_prompt(false);
            rl_callback_handler_remove();
            printf("\n");
            prompt_target = nullptr;
        }
        return status;
    }

  private:
    int loop(serve_endpoint& endpoint, int signals, bool read_commands, bool prompt,
             prompt_lines& typed) {
        bool commands_open = read_commands;
        std::string pending_input; // standard input not yet a whole line
        for (;;) {
            pollfd waits[7];
            nfds_t count = 0;
            const auto add = [&](int fd, short events = POLLIN) {
                if (fd < 0) {
                    return -1;
                }
                waits[count] = {fd, events, 0};
                return static_cast<int>(count++);
            };
            const int signal_at = add(signals);
            const int listen_at = add(endpoint.listen_fd());
            const int client_at = add(endpoint.client_fd());
            // The daemon's bytes wait in its pty until a client is there.
            const int channel_at = add(endpoint.client_fd() >= 0 ? session_.channel() : -1);
            const int input_at = add(commands_open ? STDIN_FILENO : -1);
            const int writable_at = add(for_client_.waiting() ? endpoint.client_fd() : -1, POLLOUT);
            const int watch_at = add(link_watch_ != nullptr ? link_watch_->fd() : -1);
            poll(waits, count, wait_ms());
            const auto ready = [&](int at) {
                return at >= 0 && (waits[at].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            };

            if (ready(signal_at) && !take_signals(signals)) {
                trace_.note(std::string("stopped by ") +
                            (stop_signal == SIGTERM ? "SIGTERM" : "SIGINT"));
                return finish(0);
            }
            if (ready(listen_at)) {
                if (endpoint.client_fd() < 0) {
                    if (endpoint.accept_client()) {
                        set_nonblocking_fd(endpoint.client_fd());
                        trace_.new_client();
                        trace_.note("a client connected");
                    }
                } else if (endpoint.refuse_waiting_client(SECOND_CLIENT_REFUSAL)) {
                    trace_.note("refused a second client: one client at a time");
                }
            }
            // A client gone (or dropped) ends the run, or with --peer-restarts
            // restarts the peer and waits for the next client.
            const auto client_gone = [&](const char* note) {
                trace_.note(note);
                if (!settings_.peer_restarts) {
                    return true;
                }
                restart_peer(endpoint);
                return false;
            };
            // Before the link's bytes: they may be the next client's already.
            if (ready(watch_at) && link_watch_->take_all_closed()) {
                // Its last bytes first, so none of them reaches the fresh channel.
                link_closed(endpoint);
                if (settings_.peer_restarts) {
                    restart_peer(endpoint);
                    continue;
                }
            }
            if ((ready(client_at) && !from_client(endpoint)) ||
                (ready(channel_at) && !from_daemon(endpoint)) ||
                (writable_at >= 0 && waits[writable_at].revents != 0 &&
                 !for_client_.flush(endpoint.client_fd(), clock::now()) &&
                 endpoint.kind() == endpoint_kind::socket)) {
                if (client_gone("the client disconnected")) {
                    return finish(0);
                }
                continue;
            }
            if (for_client_.stuck(clock::now()) && !client_stuck(endpoint)) {
                if (!settings_.peer_restarts) {
                    return finish(0);
                }
                restart_peer(endpoint);
                continue;
            }
            note_reopened_channel();
            expire();
            trace_.summarize_unshown();
            logs_.follow(session_, trace_);
            if (!session_.running()) {
                logs_.follow(session_, trace_, true);
                throw std::runtime_error(
                    "the daemon has ended (exit status " +
                    std::to_string(session_.wait_exit(std::chrono::milliseconds(0))) + ")");
            }
            if (ready(input_at)) {
                bool ended = false;
                if (prompt) {
                    rl_callback_read_char();
                    ended = typed.ended;
                } else {
                    ended = !read_input(pending_input, typed.lines);
                }
                for (const std::string& line : typed.lines) {
                    if (!run_command_line(line)) {
                        trace_.note("quit");
                        return finish(0);
                    }
                }
                typed.lines.clear();
                if (ended) {
                    commands_open = false;
                    // Ctrl-D at the prompt ends the run; the end of piped
                    // input ends a --link run, whose client may come and
                    // go, while a --socket run ends with its client.
                    if (prompt || settings_.kind == endpoint_kind::link) {
                        trace_.note("the end of standard input");
                        return finish(0);
                    }
                }
            }
            if (stop_requested()) {
                return finish(0);
            }
        }
    }

    // --peer-restarts: the client that left (or closed the link) was the peer processor, which
    // restarts. Its channel hangs up, what serve held of its frames goes,
    // and a fresh channel waits for the daemon and the next client.
    void restart_peer(serve_endpoint& endpoint) {
        endpoint.close_connection();
        to_daemon_ = peer::frame_splitter(false, HOLD_LIMIT);
        to_client_ = peer::frame_splitter(true, HOLD_LIMIT);
        for_client_.discard();
        daemon_may_hold_ = false; // the fresh channel's daemon side holds nothing
        trace_.new_client();
        session_.restart_peer();
        awaiting_reopen_ = true;
        trace_.note("the peer restarts: its channel hung up, a fresh one at /dev/smd8");
    }

    void note_reopened_channel() {
        if (awaiting_reopen_ && session_.wait_for_channel_open(std::chrono::milliseconds(0))) {
            awaiting_reopen_ = false;
            trace_.note("the daemon opened the fresh channel: the next client may connect");
        }
    }

    int finish(int status) {
        logs_.follow(session_, trace_);
        trace_.summarize_unshown(true);
        return status;
    }

    // The client takes none of what waits for it. A socket's is dropped
    // (false: the run ends, as when it leaves); the link's loses what waits.
    bool client_stuck(serve_endpoint& endpoint) {
        const bool over = for_client_.size() > CLIENT_BYTE_LIMIT;
        const size_t dropped = for_client_.discard();
        const std::string why =
            over ? "more than " + std::to_string(CLIENT_BYTE_LIMIT) + " bytes waited for it"
                 : "it took nothing for " + std::to_string(CLIENT_STALL_LIMIT.count()) + " s";
        if (endpoint.kind() == endpoint_kind::socket) {
            trace_.note("dropped the client: " + why + "; " + std::to_string(dropped) +
                        " bytes for it discarded");
            return false;
        }
        trace_.note("the link's reader is stuck (" + why + "): " + std::to_string(dropped) +
                    " bytes for it discarded");
        return true;
    }

    // Every client of the link has closed PATH: what the last one left
    // unfinished must not become the start of the next one's frame.
    void link_closed(serve_endpoint& endpoint) {
        // Its last bytes may still be on their way through the pty, unless
        // the next client has PATH open already (then what comes is its).
        while (!link_watch_->open_now()) {
            pollfd entry{endpoint.client_fd(), POLLIN, 0};
            if (poll(&entry, 1, LAST_BYTES_MS) <= 0 || (entry.revents & POLLIN) == 0 ||
                !from_client(endpoint)) {
                break;
            }
        }
        const size_t held = to_daemon_.discard_held();
        std::string text = "the client closed " + settings_.path;
        if (held > 0) {
            text += "; " + std::to_string(held) + " bytes of its unfinished frame dropped";
        }
        if (daemon_may_hold_) {
            static const uint8_t filler[FLUSH_FILLER_SIZE] = {};
            write_to_daemon(filler, sizeof filler);
            daemon_may_hold_ = false;
            text += "; " + std::to_string(sizeof filler) +
                    " zero bytes sent so the daemon drops the frame it holds";
        }
        // Its unread answers are not the next client's: what waits for it
        // here and in the pty goes, and so does what the daemon still
        // answers until the next client opens PATH (from_daemon). (A next
        // client that has PATH open already gets what comes.)
        if (!link_watch_->open_now()) {
            const size_t unread = for_client_.discard() + endpoint.drop_unread();
            if (unread > 0) {
                text += "; " + std::to_string(unread) + " bytes it left unread dropped";
            }
            unread_by_gone_client_ = true;
        }
        trace_.note(text);
        trace_.new_client();
    }

    bool write_to_daemon(const uint8_t* data, size_t count) {
        return write_whole(session_.channel(), data, count, [this] { from_daemon(*endpoint_); });
    }

    static void set_nonblocking_fd(int fd) {
        if (fd >= 0) {
            sandbox::set_nonblocking(fd);
        }
    }

    int wait_ms() const {
        int limit = LOG_LOOK_MS;
        for (const auto& deadline :
             {to_daemon_.deadline(), to_client_.deadline(), for_client_.deadline()}) {
            if (deadline) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now())
                        .count();
                limit = std::min(limit, static_cast<int>(std::max<long long>(left + 1, 0)));
            }
        }
        return limit;
    }

    // False when a stop was asked for.
    bool take_signals(int signals) {
        unsigned char numbers[64];
        ssize_t n = 0;
        while ((n = read(signals, numbers, sizeof numbers)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (numbers[i] == SIGUSR1) {
                    card({"card", "insert"});
                } else if (numbers[i] == SIGUSR2) {
                    card({"card", "eject"});
                }
            }
        }
        return !stop_requested();
    }

    // False when the client is gone.
    bool from_client(serve_endpoint& endpoint) {
        uint8_t chunk[READ_CHUNK];
        const ssize_t n = read(endpoint.client_fd(), chunk, sizeof chunk);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        if (n <= 0) {
            // A pty's master never ends while serve holds the slave; only a
            // socket's client goes away.
            return endpoint.kind() == endpoint_kind::link && n < 0 && errno == EIO;
        }
        const size_t count = static_cast<size_t>(n);
        if (settings_.raw_bytes) {
            write_to_daemon(chunk, count);
            daemon_may_hold_ = true;
        }
        for (const peer::stream_piece& piece : to_daemon_.feed(chunk, count, clock::now())) {
            deliver(piece);
        }
        return true;
    }

    // A whole frame in one write, as the board's channel hands it over; the
    // rest as it comes.
    void deliver(const peer::stream_piece& piece) {
        if (!settings_.raw_bytes) {
            write_to_daemon(piece.data.data(), piece.data.size());
            // The beginning of a frame alone may leave the daemon waiting
            // for the rest of it.
            daemon_may_hold_ = daemon_may_hold_ || piece.kind == peer::piece_kind::unfinished;
        }
        trace_.piece(trace_direction::to_daemon, piece);
    }

    // False when the client is gone.
    bool from_daemon(serve_endpoint& endpoint) {
        uint8_t chunk[READ_CHUNK];
        const ssize_t n = read(session_.channel(), chunk, sizeof chunk);
        if (n <= 0) {
            return true; // the session holds the slave: the channel never ends
        }
        const size_t count = static_cast<size_t>(n);
        const auto now = clock::now();
        if (unread_by_gone_client_ && link_watch_->open_now()) {
            unread_by_gone_client_ = false; // the next client is there: what comes is its
        }
        if (unread_by_gone_client_) {
            trace_.note("the daemon's " + std::to_string(count) +
                        " bytes dropped: answers to the client that closed the link");
            return true;
        }
        for_client_.add(chunk, count, now);
        const bool sent = for_client_.flush(endpoint.client_fd(), now);
        for (const peer::stream_piece& piece : to_client_.feed(chunk, count, now)) {
            trace_.piece(trace_direction::to_client, piece);
        }
        return sent || endpoint.kind() == endpoint_kind::link;
    }

    void expire() {
        const auto now = clock::now();
        for (const peer::stream_piece& piece : to_daemon_.expire(now)) {
            deliver(piece);
        }
        for (const peer::stream_piece& piece : to_client_.expire(now)) {
            trace_.piece(trace_direction::to_client, piece);
        }
    }

    // Standard input that is not a terminal: whole lines. False at its end.
    static bool read_input(std::string& pending, std::vector<std::string>& lines) {
        char chunk[512];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        if (n <= 0) {
            if (!pending.empty()) {
                lines.push_back(pending);
                pending.clear();
            }
            return false;
        }
        pending.append(chunk, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        return true;
    }

    // Serve's own answers at the prompt; what they quote may hold anything.
    void say(const std::string& text) { output_.print(peer::escape_text(text) + "\n"); }

    // False for quit.
    bool run_command_line(const std::string& line) {
        std::vector<std::string> words;
        try {
            words = split_words(line);
        } catch (const std::invalid_argument& error) {
            say(std::string("serve: ") + error.what());
            return true;
        }
        if (words.empty() || words[0][0] == '#') {
            return true;
        }
        const std::string& name = words[0];
        if (name == "quit" || name == "exit") {
            return false;
        }
        if (name == "card") {
            card(words);
        } else if (name == "log" &&
                   (words.size() == 1 || (words.size() == 2 && words[1] == "err"))) {
            logs_.follow(session_, trace_);
            const log_tail& tail = words.size() == 1 ? logs_.out() : logs_.err();
            output_.print(dropped_note(tail) + plain_lines(tail.text()));
        } else if (name == "help") {
            say("card insert [SIZE]   insert an SD card (a tmpfs, e.g. of 16m) at " +
                std::string(RFS_SD_MOUNT_DIR) +
                "\ncard eject           eject it\nlog [err]            what the daemon printed on "
                "standard output (or error) so far\nquit                 end serve");
        } else {
            say("serve: unknown command " + line + " (help lists them)");
        }
        return true;
    }

    void card(const std::vector<std::string>& words) {
        const bool insert = words.size() >= 2 && words.size() <= 3 && words[1] == "insert";
        const bool eject = words.size() == 2 && words[1] == "eject";
        if (!insert && !eject) {
            say("usage: card insert [SIZE] | card eject");
            return;
        }
        try {
            if (insert) {
                const std::string size = words.size() == 3 ? words[2] : "";
                session_.insert_card(size);
                trace_.note("card inserted: a " + (size.empty() ? "" : size + " ") + "tmpfs on " +
                            RFS_SD_MOUNT_DIR);
            } else {
                session_.eject_card();
                trace_.note(std::string("card ejected from ") + RFS_SD_MOUNT_DIR);
            }
        } catch (const std::runtime_error& error) {
            say(std::string("card ") + words[1] + ": " + error.what());
        }
    }

    const serve_settings& settings_;
    sandbox::daemon_session& session_;
    serve_trace& trace_;
    terminal_output& output_;
    peer::frame_splitter to_daemon_;
    peer::frame_splitter to_client_;
    client_output for_client_;
    log_follower logs_;
    serve_endpoint* endpoint_ = nullptr;
    link_watch* link_watch_ = nullptr;
    bool daemon_may_hold_ = false; // part of a frame went to the daemon alone
    bool awaiting_reopen_ = false; // the peer restarted; the daemon has not opened its channel yet
    // --link: a client closed PATH and no other has opened it since: what
    // the daemon sends is the gone client's
    bool unread_by_gone_client_ = false;
};

} // namespace

int run_serve(const session_choice& defaults, const std::vector<std::string>& words) {
    CLI::App app{"remotefs-peer serve: start morvash-remotefs in a throw-away root and offer the "
                 "host side of its channel at PATH, to any client: a link to a raw pty "
                 "(open(PATH, O_RDWR), pyserial) or a Unix socket server (QEMU's -chardev "
                 "socket,path=PATH). Each frame the client sends reaches the daemon in one write; "
                 "a live trace shows both directions and the daemon's log."};
    app.name("remotefs-peer serve");
    session_choice choice = defaults;
    serve_settings settings;
    std::string link_path;
    std::string socket_path;
    std::string trace_path;
    bool quiet = false;
    auto* link = app.add_option("--link", link_path,
                                "make PATH a symbolic link to a raw pty slave; the run ends at "
                                "the end of standard input")
                     ->type_name("PATH");
    auto* socket = app.add_option("--socket", socket_path,
                                  "listen on a Unix stream socket at PATH; the run ends when its "
                                  "client disconnects")
                       ->type_name("PATH");
    link->excludes(socket);
    app.add_flag("--raw-bytes", settings.raw_bytes,
                 "pass the client's bytes to the daemon as they come, not frame by frame");
    app.add_flag("--peer-restarts", settings.peer_restarts,
                 "a client's disconnect (--socket) or closing of the link (--link) is a "
                 "restart of the peer: its channel hangs up, a fresh one is offered, and the "
                 "run goes on");
    app.add_option("--trace", trace_path, "write the trace to FILE as well")->type_name("FILE");
    app.add_flag("--quiet", quiet, "print no trace");
    app.add_option("--root", choice.root_dir,
                   "run the daemon with this directory as its \"/\" (kept afterwards)")
        ->check(CLI::ExistingDirectory.description(""))
        ->type_name("DIR");
    app.add_option("--daemon", choice.daemon_path, "the morvash-remotefs binary to run")
        ->check(CLI::ExistingFile.description(""))
        ->type_name("PATH");
    app.add_option("--daemon-wrapper", choice.daemon_wrapper, "run the daemon through this command")
        ->type_name("CMD");
    const CLI::Validator a_size(size_option_problem, "", "");
    app.add_option("--root-size", choice.root_size,
                   "the most the session's root may hold (default 512m)")
        ->check(a_size)
        ->type_name("SIZE");
    app.add_option("--card-size", choice.card_size,
                   "the size of a card inserted without one (default 512m)")
        ->check(a_size)
        ->type_name("SIZE");
    app.footer("\nAt the prompt, or on standard input: card insert [SIZE], card eject, log [err], "
               "quit. SIGUSR1 inserts a card, SIGUSR2 ejects it; SIGINT and SIGTERM end the run. "
               "PATH is removed at the end.\nExit status: 0 at an orderly end; 1 when the daemon "
               "or PATH could not be set up, or the daemon ended; 2 for a wrong option.");
    try {
        std::vector<std::string> arguments(words.rbegin(), words.rend() - 1);
        app.parse(arguments);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    if (link_path.empty() == socket_path.empty()) {
        fprintf(stderr, "remotefs-peer serve: give --link PATH or --socket PATH\n");
        return 2;
    }
    settings.kind = link_path.empty() ? endpoint_kind::socket : endpoint_kind::link;
    settings.path = link_path.empty() ? socket_path : link_path;
    if (!choice.root_dir.empty()) {
        if (const std::string refusal = sandbox::refuse_user_root(choice.root_dir);
            !refusal.empty()) {
            fprintf(stderr, "remotefs-peer: %s\n", refusal.c_str());
            return 2;
        }
    }
    // Refused before the daemon's start, and again by the atomic making.
    if (const std::string refusal = existing_path_refusal(settings.path); !refusal.empty()) {
        throw std::runtime_error(refusal);
    }
    std::unique_ptr<FILE, int (*)(FILE*)> trace_file(nullptr, fclose);
    if (!trace_path.empty()) {
        trace_file.reset(fopen(trace_path.c_str(), "w"));
        if (!trace_file) {
            throw std::runtime_error("cannot write the trace file " + trace_path + ": " +
                                     strerror(errno));
        }
    }

    sandbox::daemon_session session(session_options_for(choice));
    const sandbox::unique_fd signals = catch_serve_signals();
    sandbox::set_nonblocking(session.channel());
    terminal_output output;
    serve_trace trace(
        quiet ? std::function<void(const std::string&)>()
              : [&output](const std::string& text) { output.print(text); },
        trace_file.get(), HOLD_LIMIT);
    // The daemon waits on its channel now: PATH may appear.
    serve_endpoint endpoint(settings.kind, settings.path);
    if (settings.kind == endpoint_kind::link) {
        sandbox::set_nonblocking(endpoint.client_fd());
        trace.note("ready: " + settings.path + " -> " + endpoint.slave_path() +
                   " (a raw pty; open it read-write)");
    } else {
        trace.note("ready: listening on " + settings.path);
    }
    trace.note(std::string(settings.raw_bytes ? "the client's bytes pass as they come"
                                              : "each frame reaches the daemon in one write") +
               "; -> client to daemon, <- daemon to client");
    server serving(settings, session, trace, output);
    std::unique_ptr<link_watch> watch;
    if (settings.kind == endpoint_kind::link) {
        watch = std::make_unique<link_watch>(endpoint.slave_path());
        serving.watch_link(watch.get());
    }
    int status = 1;
    try {
        status = serving.run(endpoint, signals.get(), true);
    } catch (...) {
        endpoint.remove();
        throw;
    }
    endpoint.remove();
    return status;
}

} // namespace peer_tool
