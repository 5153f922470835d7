// SPDX-License-Identifier: MIT
// The local side, as in sftp: lcd, lls, lpwd, !command, and lcmp.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "peer/tool/command_set.h"
#include "peer/tool/command_support.h"

namespace peer_tool {
namespace {

std::string exit_reason(int status) {
    return WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                             : "ended by signal " + std::to_string(WTERMSIG(status));
}

// Runs argv in the local directory and waits; the child gets the terminal's
// Ctrl-C as usual (exec restores its default action). Returns "" when it
// exited with status 0, else why not.
std::string run_local(tool_context& context, const char* operation, std::vector<std::string> argv) {
    fflush(stdout);
    fflush(stderr);
    const std::string dir = context.local.current();
    const pid_t child = fork();
    if (child < 0) {
        return std::string("cannot fork: ") + strerror(errno);
    }
    if (child == 0) {
        std::vector<char*> pointers;
        for (std::string& arg : argv) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        if (chdir(dir.c_str()) != 0) {
            fprintf(stderr, "%s: cannot enter %s: %s\n", operation, dir.c_str(), strerror(errno));
            _exit(127);
        }
        execvp(pointers[0], pointers.data());
        fprintf(stderr, "%s: cannot run %s: %s\n", operation, pointers[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : exit_reason(status);
}

} // namespace

bool cmd_lcmp(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 2, 2);
    const std::string first = context.local.resolve(args.operand(0));
    const std::string second = context.local.resolve(args.operand(1));
    const std::string subject = args.operand(0) + " " + args.operand(1);
    std::ifstream a(first, std::ios::binary);
    std::ifstream b(second, std::ios::binary);
    if (!a) {
        return fail("lcmp", subject, "cannot open " + first);
    }
    if (!b) {
        return fail("lcmp", subject, "cannot open " + second);
    }
    uint64_t offset = 0;
    for (;;) {
        const int ca = a.get();
        const int cb = b.get();
        if (ca != cb) {
            if (ca == EOF || cb == EOF) {
                return fail("lcmp", subject,
                            "differ: " + (ca == EOF ? args.operand(0) : args.operand(1)) +
                                " ends at byte " + std::to_string(offset));
            }
            return fail("lcmp", subject, "differ at byte " + std::to_string(offset));
        }
        if (ca == EOF) {
            break;
        }
        ++offset;
    }
    printf("%s and %s are identical (%llu bytes)\n", args.operand(0).c_str(),
           args.operand(1).c_str(), static_cast<unsigned long long>(offset));
    return true;
}

bool cmd_lcd(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 0, 1);
    const char* home_variable = getenv("HOME");
    const std::string home = home_variable != nullptr ? home_variable : "/";
    // "~" and "~/DIR" are the home directory, as a shell reads them.
    const std::string operand = args.count() == 1 ? args.operand(0) : "~";
    const std::string target = operand == "~"                     ? home
                               : operand.compare(0, 2, "~/") == 0 ? home + operand.substr(1)
                                                                  : context.local.resolve(operand);
    if (chdir(target.c_str()) != 0) {
        return fail("lcd", target, strerror(errno));
    }
    return true;
}

bool cmd_lpwd(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 0, 0);
    printf("%s\n", context.local.current().c_str());
    return true;
}

bool cmd_lls(tool_context& context, const command_words& words) {
    // The local ls with the words as the user gave them, through the shell
    // as in sftp (a line hands over its rest as written, see run_line), so
    // its options, globs and pipes work. Only the user's own line gets here.
    const std::string command = "ls" + (words.size() > 1 ? " " + joined(words, 1) : "");
    const std::string why = run_local(context, "lls", {"/bin/sh", "-c", command});
    return why.empty() || fail("lls", "", "/bin/sh -c '" + command + "' " + why);
}

bool run_local_shell(tool_context& context, const std::string& command) {
    if (command.find_first_not_of(" \t") == std::string::npos) {
        const char* shell = getenv("SHELL");
        const std::string program = shell != nullptr && *shell ? shell : "/bin/sh";
        const std::string why = run_local(context, "!", {program});
        return why.empty() || fail("!", program, why);
    }
    const std::string why = run_local(context, "!", {"/bin/sh", "-c", command});
    return why.empty() || fail("!", command, why);
}

} // namespace peer_tool
