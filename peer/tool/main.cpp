// SPDX-License-Identifier: MIT
// remotefs-peer: starts morvash-remotefs in a throw-away root (or talks to a
// board's channel device) and runs commands against it from the command
// line, a batch file or an interactive prompt.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "peer/describe.h"
#include "peer/hex.h"
#include "peer/protocol_error.h"
#include "peer/tool/commands.h"
#include "peer/tool/daemon_log.h"
#include "peer/tool/interrupt.h"
#include "peer/tool/serve.h"
#include "peer/tool/session_start.h"
#include "peer/tool/shell.h"
#include "peer/tool/tool_context.h"
#include "remotefs_version.h"
#include "sandbox/user_root.h"

namespace {

using namespace std::chrono_literals;

// A real board's channel, seen from the peer's side.
int open_channel_device(const std::string& path) {
    // O_NOCTTY keeps a tty device from becoming the tool's controlling terminal, which would let
    // the line's signals reach it. O_CLOEXEC keeps the descriptor out of the programs that lls and
    // !command exec.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open the channel " + path + ": " + strerror(errno));
    }
    // A channel that is not a tty, or whose mode cannot be read, is used as it was opened. For a
    // tty the current mode is read first, since cfmakeraw changes fields of an existing termios
    // rather than building one.
    termios mode{};
    if (isatty(fd) && tcgetattr(fd, &mode) == 0) {
        // A tty would echo and translate bytes; the protocol needs them raw.
        cfmakeraw(&mode);
        tcsetattr(fd, TCSANOW, &mode);
    }
    return fd;
}

// -v: every request and reply, decoded, in the transcript; -vv adds every
// byte, in the layout of the worked examples ("send:", "recv:").
void print_trace(int verbosity, peer::trace_direction direction, const peer::bytes& data) {
    switch (direction) {
    case peer::trace_direction::sent:
        // The packet is cut out by dropping RFS_FRAME_HEAD_SIZE bytes in front and two at the end,
        // so the size must be tested first or the two iterators could cross. Shorter data gets no
        // decoded line but still shows as hex with -vv.
        if (data.size() >= RFS_FRAME_OVERHEAD) {
            const peer::bytes packet(data.begin() + RFS_FRAME_HEAD_SIZE, data.end() - 2);
            printf("  > %s\n", peer::summarize_packet(packet).c_str());
        }
        if (verbosity >= 2) {
            printf("    send: %s\n", peer::format_hex(data).c_str());
        }
        break;
    case peer::trace_direction::received: {
        // The loop below needs a line feed after each line, the last one included, because the
        // next start is taken from its position; hence "nothing\n" for an empty reply. For
        // "ab\ncd\n" the starts are 0 and 3, and then 6, the size, ends the loop.
        const std::string lines = data.empty() ? "nothing\n" : peer::summarize_stream(data);
        size_t start = 0;
        while (start < lines.size()) {
            const size_t end = lines.find('\n', start);
            printf("  < %s\n", lines.substr(start, end - start).c_str());
            start = end + 1;
        }
        if (verbosity >= 2 && !data.empty()) {
            printf("    recv: %s\n", peer::format_hex(data).c_str());
        }
        break;
    }
    case peer::trace_direction::discarded:
        printf("  ! discarded %zu stray bytes: %s\n", data.size(),
               peer::format_hex(data, 32).c_str());
        break;
    }
}

// The usage line names the command words that follow the options.
class usage_formatter : public CLI::Formatter {
  public:
    // Both arguments are ignored: CLI11 knows the options only, not the command words that
    // prefix_command() leaves over, so the line is fixed text.
    std::string make_usage(const CLI::App*, std::string) const override {
        return "Usage: remotefs-peer [OPTIONS] [COMMAND [ARGS...] [; COMMAND ...]]\n";
    }
};

// Returns the exit status; what it throws becomes status 1 in main. The 2s returned directly here
// all come before a daemon is started, so a wrong command line costs no session. After that the
// order is channel, client, hooks, signal handlers, and then one of the ways to run commands.
int run(int argc, char** argv) {
    CLI::App app{"remotefs-peer: drive morvash-remotefs over its channel. It starts the daemon in "
                 "a throw-away root (a private mount namespace on a fresh tmpfs, or --root DIR) "
                 "with an emulated /dev/smd8, then runs COMMAND, the lines of a batch file, or "
                 "an interactive prompt."};
    std::string root_dir;
    std::string daemon_path;
    std::string daemon_wrapper;
    std::string root_size;
    std::string card_size;
    std::string channel_path;
    std::string batch_path;
    int verbosity = 0;
    int timeout_ms = static_cast<int>(peer::DEFAULT_REPLY_TIMEOUT.count());
    app.formatter(std::make_shared<usage_formatter>());
    app.set_version_flag("--version", "remotefs-peer " REMOTEFS_VERSION);
    // A --root that does not exist yet is made (its parent must exist), so
    // a first session can name a fresh directory.
    const CLI::Validator made_if_missing(
        [](const std::string& dir) {
            // An empty string means valid to CLI11, any other text is the error shown. EEXIST
            // passes here even for a plain file, which the ExistingDirectory check then turns
            // down. mkdir makes the last path component only.
            if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
                return "cannot make " + dir + ": " + strerror(errno);
            }
            return std::string();
        },
        "", "");
    // CLI11 runs the checks in the order they are added, so made_if_missing has to stay ahead of
    // ExistingDirectory; the other way round a fresh DIR would be refused before it could be made.
    app.add_option("--root", root_dir,
                   "run the daemon with this directory as its \"/\" (made if missing, kept "
                   "afterwards)")
        ->check(made_if_missing)
        ->check(CLI::ExistingDirectory.description(""))
        ->type_name("DIR");
    app.add_option("--daemon", daemon_path, "the morvash-remotefs binary to run")
        ->check(CLI::ExistingFile.description(""))
        ->type_name("PATH");
    app.add_option("--daemon-wrapper", daemon_wrapper,
                   "run the daemon through this command, e.g. \"qemu-aarch64 -L "
                   "/usr/aarch64-linux-gnu\" for a board's binary")
        ->type_name("CMD");
    const CLI::Validator a_size(peer_tool::size_option_problem, "", "");
    app.add_option("--root-size", root_size,
                   "the most the session's root may hold: a tmpfs of SIZE, or what it may add to "
                   "--root DIR (default 512m)")
        ->check(a_size)
        ->type_name("SIZE");
    app.add_option("--card-size", card_size,
                   "the size of a card inserted without one (default 512m)")
        ->check(a_size)
        ->type_name("SIZE");
    auto* channel = app.add_option("--channel", channel_path,
                                   "talk to this channel device (a board's) instead of starting "
                                   "a daemon");
    channel->type_name("DEVICE");
    // get_option throws for a name not yet added, so this must stay below the add_option calls of
    // the four options it names.
    channel->excludes(app.get_option("--root"))
        ->excludes(app.get_option("--daemon"))
        ->excludes(app.get_option("--root-size"))
        ->excludes(app.get_option("--card-size"));
    app.add_option("-b,--batch", batch_path,
                   "run the commands of FILE ('-' = standard input), echoing each line; a line "
                   "starting with '-' may fail without ending the batch")
        ->type_name("FILE");
    // The value is at least 1, so a wait is never zero or negative, and at most 3600000 ms, which
    // is one hour. Without the option timeout_ms keeps peer::DEFAULT_REPLY_TIMEOUT.
    app.add_option("--timeout", timeout_ms, "milliseconds to wait for each reply (default 2000)")
        ->check(CLI::Range(1, 3600000).description(""))
        ->type_name("MS");
    // Bound to an int, the flag counts how often it is given: -v makes 1, -vv or -v -v makes 2.
    app.add_flag("-v,--verbose", verbosity,
                 "print every request and reply, decoded; -vv adds the bytes of each");
    // Parsing stops at the first word that is no option of the tool, and the rest stays in
    // remaining(). So in "-v COMMAND -v" the first -v is the tool's and the second reaches the
    // command.
    app.prefix_command();
    app.footer(
        "\n" + peer_tool::command_help() +
        "\nremotefs-peer serve (--link PATH | --socket PATH) offers the daemon's channel to a "
        "client of your own instead (serve --help).\nCommand-line commands are separated by a lone "
        "';'. Relative remote paths are "
        "taken from the tool's remote directory (cd); in a batch file relative local "
        "paths are taken from the file's folder, and $SCRATCH/NAME is a file in a "
        "temporary folder removed at exit.\nCtrl-C ends the command under way (a transfer says how "
        "far it got), clears the "
        "prompt's line, and stops a batch; at the prompt the session and its root stay until "
        "quit or Ctrl-D, while a batch's or the command line's tmpfs root ends with it.\nExit "
        "status: 0; 1 when a command failed or the daemon could not be "
        "started; 2 for a wrong option (of the tool or of a command); 130 when Ctrl-C "
        "stopped a batch or the command line.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // app.exit prints the help, the version or the error. It returns 0 for --help and
        // --version; CLI11's various error codes are folded into 2, which keeps 1 for failed
        // commands and a daemon that did not start.
        const int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    const std::vector<std::string> words = app.remaining();
    // Because of prefix_command() a mistyped option is left over as the first word instead of
    // failing the parse, and would otherwise be run as a command. A lone "-" has size 1 and
    // passes.
    if (!words.empty() && words[0].size() > 1 && words[0][0] == '-') {
        fprintf(stderr, "remotefs-peer: unknown option %s (see --help)\n", words[0].c_str());
        return 2;
    }
    // serve branches off before a session is made here, and gets the same five daemon settings
    // that session_options_for takes below.
    if (!words.empty() && words[0] == "serve") {
        if (!channel_path.empty() || !batch_path.empty()) {
            fprintf(stderr, "remotefs-peer: serve starts a daemon of its own; it takes neither "
                            "--channel nor -b\n");
            return 2;
        }
        return peer_tool::run_serve({root_dir, daemon_path, daemon_wrapper, root_size, card_size},
                                    words);
    }
    if (!root_dir.empty()) {
        if (const std::string refusal = sandbox::refuse_user_root(root_dir); !refusal.empty()) {
            fprintf(stderr, "remotefs-peer: %s\n", refusal.c_str());
            return 2;
        }
    }
    if (!batch_path.empty() && !words.empty()) {
        fprintf(stderr, "remotefs-peer: give either -b FILE or a command, not both\n");
        return 2;
    }

    // Declared ahead of the client, the log and the context, so it is destroyed after them: they
    // use its channel and its daemon. It stays null with --channel, and the code below tests it to
    // tell the two cases apart.
    std::unique_ptr<sandbox::daemon_session> session;
    int channel_fd = -1;
    if (!channel_path.empty()) {
        channel_fd = open_channel_device(channel_path);
    } else {
        const sandbox::session_options options = peer_tool::session_options_for(
            {root_dir, daemon_path, daemon_wrapper, root_size, card_size});
        session = std::make_unique<sandbox::daemon_session>(options);
        // This descriptor still belongs to the session, unlike the one open_channel_device
        // returned, which run closes itself at its end.
        channel_fd = session->channel();
    }

    peer::client client(channel_fd, std::chrono::milliseconds(timeout_ms));
    std::unique_ptr<peer_tool::daemon_log> log;
    if (session) {
        log = std::make_unique<peer_tool::daemon_log>(*session,
                                                      std::chrono::milliseconds(timeout_ms));
    }
    peer_tool::daemon_log* const log_of_writes = log.get();
    // With a daemon the trace is needed even without -v, because the log must be told of each
    // write. Only a board's channel without -v goes untraced.
    if (verbosity > 0 || log_of_writes != nullptr) {
        client.set_trace(
            [verbosity, log_of_writes](peer::trace_direction direction, const peer::bytes& data) {
                if (direction == peer::trace_direction::sent && log_of_writes != nullptr) {
                    log_of_writes->note_write();
                }
                if (verbosity > 0) {
                    print_trace(verbosity, direction, data);
                }
            });
    }
    if (session) {
        // Takes the daemon's log as it is printed, so it never blocks on it.
        sandbox::daemon_session* daemon = session.get();
        peer_tool::daemon_log* const log_to_take = log.get();
        // A daemon that has ended will not answer: say so at once rather
        // than after the time-out.
        // One look at the keeper's reports takes in both of the daemon's
        // streams and its end: the hook runs before every request.
        client.set_idle_hook([daemon, log_to_take] {
            // The output is taken before the daemon's state is tested, so what was collected is in
            // the log before the throw ends the request.
            log_to_take->take();
            if (!daemon->running()) {
                // The 0ms asks for the exit status without waiting, as running() has just said the
                // daemon is gone.
                throw peer::protocol_error(peer::fault::channel,
                                           "the daemon has ended (exit status " +
                                               std::to_string(daemon->wait_exit(0ms)) + ")");
            }
        });
    }
    // Ctrl-C ends every wait on the board, not only the steps between them.
    client.set_interrupt_count(peer_tool::interrupt_count);
    peer_tool::tool_context context(client, session.get());
    context.log = log.get();
    // The two streams are judged apart: with standard output sent to a file, the bars still show
    // on a terminal's standard error while columns are off.
    context.progress_bars = isatty(STDERR_FILENO) != 0;
    context.columns = isatty(STDOUT_FILENO) != 0;
    // From here on Ctrl-C belongs to the tool: the session must outlive it.
    peer_tool::catch_interrupts();
    peer_tool::catch_termination();

    const bool interactive = words.empty() && batch_path.empty() && isatty(STDIN_FILENO);
    // True only for a daemon started here whose commands come from the command line or a batch;
    // false at the prompt, and false for a board, which has no session.
    context.session_ends_with_run = session && !interactive;
    context.root_kept = !root_dir.empty();
    int status = 0;
    if (!words.empty()) {
        status = peer_tool::run_words(context, words);
    } else if (batch_path == "-" || (batch_path.empty() && !isatty(STDIN_FILENO))) {
        // Standard input that is not a terminal is read as a batch even without -b, so
        // "remotefs-peer < FILE" runs like "-b -".
        status = peer_tool::run_batch(context, std::cin);
    } else if (!batch_path.empty()) {
        std::ifstream batch(batch_path);
        if (!batch) {
            // The daemon is already running at this point; the throw unwinds run, which destroys
            // the session, and main returns 1.
            throw std::runtime_error("cannot read the batch file " + batch_path);
        }
        status = peer_tool::run_batch(context, batch);
    } else {
        status = peer_tool::run_interactive(context);
    }
    fflush(stdout);
    // Closes only a channel opened by path; with a session the descriptor is the session's, and
    // closing it here would take it away before the session's destructor runs.
    if (channel_fd >= 0 && !session) {
        close(channel_fd);
    }
    return status;
}

} // namespace

// Catching here also guarantees that run's stack is unwound, so the session and the scratch folder
// of local_paths are cleaned up by their destructors; an uncaught exception may end the process
// without that.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        // Standard output is buffered and standard error is not, so without this flush the error
        // could appear ahead of the transcript lines that led to it.
        fflush(stdout);
        fprintf(stderr, "remotefs-peer: %s\n", peer::escape_text(error.what()).c_str());
        return 1;
    }
}
