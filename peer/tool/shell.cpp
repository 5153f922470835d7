#include "peer/tool/shell.h"

#include <readline/history.h>
#include <readline/readline.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "peer/tool/commands.h"
#include "peer/tool/words.h"

namespace peer_tool {
namespace {

constexpr const char BATCH_PROMPT[] = "remotefs> ";

bool is_quit(const std::vector<std::string>& words) {
    return words.size() == 1 && (words[0] == "quit" || words[0] == "exit" || words[0] == "bye");
}

// One line of input: false when it failed (parse errors included).
bool run_line(tool_context& context, const std::string& line, bool& quit) {
    std::vector<std::string> words;
    try {
        words = split_words(line);
    } catch (const std::invalid_argument& error) {
        fflush(stdout);
        fprintf(stderr, "cannot read the line: %s\n", error.what());
        return false;
    }
    if (is_quit(words)) {
        quit = true;
        return true;
    }
    const bool ok = run_command(context, words);
    fflush(stdout);
    return ok;
}

std::string trimmed(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = line.find_last_not_of(" \t\r\n");
    return line.substr(first, last - first + 1);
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
        if (!command.empty() && !run_command(context, command)) {
            return 1;
        }
        fflush(stdout);
        command.clear();
    }
    return 0;
}

int run_batch(tool_context& context, std::istream& input) {
    std::string raw;
    while (std::getline(input, raw)) {
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#') {
            printf("%s\n", line.c_str());
            continue;
        }
        printf("%s%s\n", BATCH_PROMPT, line.c_str());
        fflush(stdout);
        const bool may_fail = line[0] == '-';
        bool quit = false;
        const bool ok = run_line(context, may_fail ? line.substr(1) : line, quit);
        if (quit) {
            return 0;
        }
        if (!ok && !may_fail) {
            return 1;
        }
    }
    return 0;
}

int run_interactive(tool_context& context) {
    for (;;) {
        const std::string prompt = "remotefs " + context.remote_cwd + "> ";
        char* raw = readline(prompt.c_str());
        if (raw == nullptr) {
            printf("\n");
            return 0;
        }
        const std::string line = trimmed(raw);
        free(raw);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        add_history(line.c_str());
        bool quit = false;
        run_line(context, line, quit);
        if (quit) {
            return 0;
        }
    }
}

} // namespace peer_tool
