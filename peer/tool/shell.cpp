// SPDX-License-Identifier: MIT
#include "peer/tool/shell.h"

#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "peer/hex.h"
#include "peer/tool/command_set.h"
#include "peer/tool/commands.h"
#include "peer/tool/completion.h"
#include "peer/tool/interrupt.h"
#include "peer/tool/words.h"

namespace peer_tool {
namespace {

constexpr const char BATCH_PROMPT[] = "remotefs> ";

bool is_quit(const std::vector<std::string>& words) {
    return words.size() == 1 && (words[0] == "quit" || words[0] == "exit" || words[0] == "bye");
}

// One line of input: its status (parse errors are usage errors).
int run_line(tool_context& context, const std::string& line, bool& quit) {
    if (line[0] == '!') {
        // The rest of the line goes to the shell as it is written.
        const int status = run_local_shell(context, line.substr(1)) ? 0 : 1;
        fflush(stdout);
        return status;
    }
    if (line.compare(0, 3, "lls") == 0 && (line.size() == 3 || line[3] == ' ' || line[3] == '\t')) {
        // lls hands the rest of its line to the shell as it is written, as
        // sftp's does: pipes, the shell's quotes and globs.
        const size_t rest = line.find_first_not_of(" \t", 3);
        const int status = run_command(context, rest == std::string::npos
                                                    ? command_words{"lls"}
                                                    : command_words{"lls", line.substr(rest)});
        fflush(stdout);
        return status;
    }
    std::vector<std::string> words;
    try {
        words = split_words(line);
    } catch (const std::invalid_argument& error) {
        fflush(stdout);
        fprintf(stderr, "cannot read the line: %s\n", error.what());
        return COMMAND_USAGE;
    }
    if (is_quit(words)) {
        quit = true;
        return 0;
    }
    const int status = run_command(context, words);
    fflush(stdout);
    return status;
}

std::string trimmed(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = line.find_last_not_of(" \t\r\n");
    return line.substr(first, last - first + 1);
}

int interrupted_run(const char* what) {
    fflush(stdout);
    fprintf(stderr, "%s stopped by Ctrl-C\n", what);
    return INTERRUPTED_STATUS;
}

// The line readline's callback interface has handed over.
struct prompt_input {
    std::string line;
    bool ready = false;
    bool ended = false; // Ctrl-D on an empty line, or end of input
};
prompt_input input;

void take_line(char* raw) {
    if (raw == nullptr) {
        input.ended = true;
    } else {
        input.line = raw;
        free(raw);
    }
    input.ready = true;
    rl_callback_handler_remove();
}

// Ctrl-C at the prompt: the line is dropped and a fresh prompt drawn.
void clear_prompt_line() {
    rl_free_line_state();
    rl_callback_sigcleanup();
    rl_replace_line("", 0);
    rl_point = rl_end = 0;
    rl_crlf();
    rl_on_new_line();
    rl_redisplay();
}

} // namespace

int run_words(tool_context& context, const std::vector<std::string>& words) {
    std::vector<std::string> command;
    for (size_t i = 0; i <= words.size(); ++i) {
        if (i < words.size() && words[i] != ";") {
            command.push_back(words[i]);
            continue;
        }
        if (is_quit(command)) {
            return 0;
        }
        const int status = command.empty() ? 0 : run_command(context, command);
        fflush(stdout);
        if (interrupt_pending()) {
            return interrupted_run("the commands were");
        }
        if (status != 0) {
            return status;
        }
        command.clear();
    }
    return 0;
}

int run_batch(tool_context& context, std::istream& batch) {
    std::string raw;
    while (std::getline(batch, raw)) {
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#') {
            printf("%s\n", line.c_str());
            continue;
        }
        printf("%s%s\n", BATCH_PROMPT, line.c_str());
        fflush(stdout);
        const bool may_fail = line[0] == '-';
        bool quit = false;
        const int status = run_line(context, may_fail ? line.substr(1) : line, quit);
        if (interrupt_pending()) {
            return interrupted_run("the batch was");
        }
        if (quit) {
            return 0;
        }
        if (status != 0 && !may_fail) {
            return status;
        }
    }
    // A read of standard input cut short by Ctrl-C ends the loop too.
    if (interrupt_pending()) {
        return interrupted_run("the batch was");
    }
    return 0;
}

int run_interactive(tool_context& context) {
    // The tool takes SIGINT itself (catch_interrupts); readline must not
    // install handlers of its own, which would end the process.
    rl_catch_signals = 0;
    enable_completion(context);
    for (;;) {
        const std::string prompt = "remotefs " + peer::escape_text(context.remote_cwd) + "> ";
        input = prompt_input{};
        clear_interrupt();
        rl_callback_handler_install(prompt.c_str(), take_line);
        while (!input.ready) {
            pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupt_fd(), POLLIN, 0}};
            const int ready = poll(waits, 2, -1);
            if (interrupt_pending()) {
                clear_interrupt();
                clear_prompt_line();
                continue;
            }
            if (ready < 0 && errno != EINTR) {
                rl_callback_handler_remove();
                input.ended = true;
                break;
            }
            if (ready > 0 && (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                rl_callback_read_char();
            }
        }
        if (input.ended) {
            printf("\n");
            return 0;
        }
        const std::string line = trimmed(input.line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        add_history(line.c_str());
        bool quit = false;
        run_line(context, line, quit);
        // Whatever the command did may have changed the remote tree.
        forget_completions();
        if (quit) {
            return 0;
        }
    }
}

} // namespace peer_tool
