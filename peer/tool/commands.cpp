// SPDX-License-Identifier: MIT
#include "peer/tool/commands.h"

#include <algorithm>
#include <cstdio>

#include "peer/tool/command_set.h"
#include "peer/tool/command_support.h"

namespace peer_tool {
namespace {

// Finds the command that a line's first word names, runs it and turns the outcome into an exit
// status. One table drives all of it: run_command looks up the function there, and the help list,
// the usage lines and Tab completion read the same rows. Shell lines and --help are dealt with
// before the lookup; after it, a false return or an exception from the function becomes a status.
// cmd_help is declared ahead because the table points to it, while its body searches that table.
bool cmd_help(tool_context&, const command_words& words);

// What the operands of a command name: 'R' remote, 'L' local, '-' nothing;
// the last letter stands for every operand after it.
struct command_row {
    const char* name;
    // Shown by help and --help, and added to the line that reports a usage error.
    const char* usage;
    const char* help;
    // Needs at least one letter: operand_kind_of takes the last index from the length less one.
    const char* operands;
    // False means the command failed and has printed why. Null in LINE_WORDS, which find_command
    // does not search, so run_command never calls it.
    bool (*run)(tool_context&, const command_words&);
};

const command_row COMMANDS[] = {
    {"ls", "ls [-l1ah] [PATH...]",
     "list directories (listing walks), or name files; -l: as ls -ln, -h: sizes as 1.5K", "R",
     cmd_ls},
    {"cd", "cd [DIR]", "change the remote directory (default /cache/ufs/)", "R", cmd_cd},
    {"pwd", "pwd", "print the remote directory", "-", cmd_pwd},
    {"stat", "stat PATH...", "print the status record of paths", "R", cmd_stat},
    {"df", "df [-h|-i] [PATH]", "file-system statistics: 1K blocks, -h sizes, -i inodes", "R",
     cmd_df},
    {"exists", "exists PATH", "succeed when the path exists", "R", cmd_exists},
    {"size", "size PATH...", "the size of files", "R", cmd_size},
    {"get", "get [-a] [-p] [-r] REMOTE... [LOCAL]",
     "copy remote files (-r: trees) here; -a resumes (Ctrl-C's partial copy, or LOCAL); -p keeps "
     "times and mode",
     "RL", cmd_get},
    {"reget", "reget [-p] [-r] REMOTE... [LOCAL]", "get -a: continue interrupted gets", "RL",
     cmd_reget},
    {"put", "put [-a] [-r] LOCAL... [REMOTE]",
     "copy local files (-r: trees) there; -a resumes from the remote size", "LR", cmd_put},
    {"reput", "reput [-r] LOCAL... [REMOTE]", "put -a: continue interrupted puts", "LR", cmd_reput},
    {"push", "push LOCAL... REMOTE", "adb's name: put -r", "LR", cmd_push},
    {"pull", "pull [-a] REMOTE... [LOCAL]", "adb's name: get -r; -a keeps times and mode (get -p)",
     "RL", cmd_pull},
    {"cat", "cat PATH...", "print remote files", "R", cmd_cat},
    {"rm", "rm [-r] PATH...",
     "remove files; -r empties a directory and keeps it (the protocol cannot delete one)", "R",
     cmd_rm},
    {"rmdir", "rmdir DIR...", "fails: the protocol cannot delete a directory (rm -r empties one)",
     "R", cmd_rmdir},
    {"mv", "mv SOURCE DESTINATION", "rename within one file system", "R", cmd_mv},
    {"rename", "rename SOURCE DESTINATION", "mv, by sftp's name", "R", cmd_mv},
    {"mkdir", "mkdir [-p] DIR...", "make directories (mode 0700); -p: parents too, none fails", "R",
     cmd_mkdir},
    {"card", "card insert [SIZE] | card eject", "mount or unmount a tmpfs SD card", "-", cmd_card},
    {"board", "board restart-peer",
     "restart the emulated peer: its channel hangs up, the daemon opens a fresh one", "-",
     cmd_board},
    {"log", "log [-n LINES] [err]", "the daemon's standard output (or error) so far", "-", cmd_log},
    {"raw", "raw [--packet] HEX...",
     "send bytes (--packet: a packet, framed) in one write, print what comes back", "-", cmd_raw},
    {"decode", "decode HEX...", "print a frame or packet field by field, with checks", "-",
     cmd_decode},
    {"lcd", "lcd [DIR]", "change the local directory (default and ~: $HOME)", "L", cmd_lcd},
    {"lls", "lls [LS-ARGS...]", "run ls LS-ARGS through /bin/sh in the local directory", "L",
     cmd_lls},
    {"lpwd", "lpwd", "print the local directory", "-", cmd_lpwd},
    {"lcmp", "lcmp LOCAL1 LOCAL2", "compare two local files", "L", cmd_lcmp},
    {"help", "help [COMMAND]", "this list, or the usage of COMMAND (also COMMAND --help)", "-",
     cmd_help},
    {"?", "? [COMMAND]", "help", "-", cmd_help},
};

// What the help list shows beside the table: words the prompt takes that no
// row runs.
const command_row LINE_WORDS[] = {
    {"!", "!COMMAND", "run COMMAND in a local shell (alone: a shell)", "-", nullptr},
    {"quit", "quit", "end the session (also exit, bye, Ctrl-D)", "-", nullptr},
};

// Matches the whole name, with no abbreviations. The row lies in the static table, so the pointer
// stays good; nullptr means there is no such command.
const command_row* find_command(const std::string& name) {
    const auto row = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                  [&](const command_row& r) { return name == r.name; });
    return row == std::end(COMMANDS) ? nullptr : row;
}

// A command's row for its usage, the line words' included: "!", "!COMMAND",
// and quit's other names.
const command_row* find_usage(const std::string& name) {
    if (const command_row* row = find_command(name)) {
        return row;
    }
    if (name == "!" || name == "!COMMAND") {
        // This index and the one for quit below follow the order of the rows in LINE_WORDS.
        return &LINE_WORDS[0];
    }
    if (name == "quit" || name == "exit" || name == "bye") {
        return &LINE_WORDS[1];
    }
    return nullptr;
}

void print_usage(const command_row& row) {
    printf("usage: %s\n%s\n", row.usage, row.help);
}

// "--help" among a command's options (before any "--") asks for its usage.
bool asks_for_help(const std::vector<std::string>& words) {
    // Starts after the command's name. "rm -- --help" is no request for help, so a file of that
    // name can still be an operand, while "ls a --help" is one.
    for (size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
        if (words[i] == "--help") {
            return true;
        }
    }
    return false;
}

bool cmd_help(tool_context&, const command_words& words) {
    const command_args args(words, {}, 0, 1);
    if (args.count() == 0) {
        fputs(command_help().c_str(), stdout);
        return true;
    }
    // find_usage rather than find_command, so "help quit" and "help !" get an answer too.
    const command_row* row = find_usage(args.operand(0));
    if (row == nullptr) {
        return fail("help", args.operand(0), "unknown command (help lists them)");
    }
    print_usage(*row);
    return true;
}

} // namespace

std::string command_help() {
    std::string text = "Commands:\n";
    const auto add = [&text](const std::string& usage, const char* help) {
        std::string line = "  " + usage;
        // Help texts start at column 36, or two blanks after a usage too long for that. The 31
        // characters of get's usage make a line of 33, and max(35, 36) pads it to 36; a usage of
        // 40 would give 44.
        line.resize(std::max<size_t>(line.size() + 2, 36), ' ');
        text += line + help + "\n";
    };
    for (const command_row& row : COMMANDS) {
        add(row.usage, row.help);
    }
    for (const command_row& row : LINE_WORDS) {
        add(row.usage, row.help);
    }
    return text;
}

int run_command(tool_context& context, const std::vector<std::string>& words) {
    // An empty line counts as success, and words[0] exists from here on.
    if (words.empty()) {
        return COMMAND_OK;
    }
    // An empty first word is fine here: index 0 of an empty string is '\0', so it goes on to be an
    // unknown command.
    if (words[0][0] == '!') {
        // The '!' is cut off and the rest joined again with single blanks: "!ls", "-l" becomes "ls
        // -l". A lone "!" passes just a blank.
        return run_local_shell(context, words[0].substr(1) + " " + joined(words, 1))
                   ? COMMAND_OK
                   : COMMAND_FAILED;
    }
    // Comes before the lookup, so the command does not run and the line words answer as well. An
    // unknown name falls through to the error below.
    if (asks_for_help(words)) {
        if (const command_row* row = find_usage(words[0])) {
            print_usage(*row);
            return COMMAND_OK;
        }
    }
    const command_row* row = find_command(words[0]);
    if (row == nullptr) {
        fail(words[0], "", "unknown command (try help)");
        return COMMAND_FAILED;
    }
    // command_failure is a std::runtime_error, so its handler has to stand before the one for
    // std::exception, which would take it and print the command's name in front of a finished
    // line.
    try {
        return row->run(context, words) ? COMMAND_OK : COMMAND_FAILED;
    } catch (const usage_error& error) {
        fail(words[0], "", std::string(error.what()) + "; usage: " + row->usage);
        return COMMAND_USAGE;
    } catch (const command_failure& failure) {
        // The line is complete and escaped already; fail() would add a second prefix and escape it
        // again.
        fflush(stdout);
        fprintf(stderr, "%s\n", failure.what());
        return COMMAND_FAILED;
    } catch (const std::exception& error) {
        // Other exceptions do not say which operand they concern, so all the arguments are the
        // subject.
        fail(words[0], joined(words, 1), error.what());
        return COMMAND_FAILED;
    }
}

std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const command_row& row : COMMANDS) {
        names.push_back(row.name);
    }
    // These have no row in the table, so they are added by hand for completion; a new word of this
    // kind has to be added here too.
    for (const char* more : {"quit", "exit", "bye"}) {
        names.push_back(more);
    }
    return names;
}

operand_kind operand_kind_of(const std::string& command, size_t index) {
    const command_row* row = find_command(command);
    // Also the case for quit and its other names, which take no operands.
    if (row == nullptr) {
        return operand_kind::none;
    }
    const std::string kinds = row->operands;
    // Indexes past the end stay on the last letter. With "RL", index 0 gives 'R', and 1 and 5 both
    // give 'L': once one operand is typed, get completes local names.
    const char kind = kinds[std::min(index, kinds.size() - 1)];
    return kind == 'R'   ? operand_kind::remote
           : kind == 'L' ? operand_kind::local
                         : operand_kind::none;
}

} // namespace peer_tool
