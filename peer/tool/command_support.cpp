// SPDX-License-Identifier: MIT
#include "peer/tool/command_support.h"

#include <sys/stat.h>

#include <cstdio>

#include "peer/hex.h"
#include "peer/tool/daemon_log.h"
#include "peer/tool/failure_reasons.h"
#include "peer/tool/interrupt.h"
#include "peer/tool/remote_glob.h"
#include "protocol/protocol.h"

namespace peer_tool {

namespace {

// Subjects and reasons carry names the board gave (paths, listed names, what
// the daemon logged): their control bytes are escaped.
std::string failure_line(const std::string& operation, const std::string& subject,
                         const std::string& reason) {
    // An empty subject drops its leading blank as well, so the line reads "operation: reason", as
    // for an unknown command.
    return operation + (subject.empty() ? "" : " " + peer::escape_text(subject)) + ": " +
           peer::escape_text(reason);
}

} // namespace

// Standard output is flushed first, so what the command printed so far comes before the error line
// when both go to one terminal. The fixed false lets a command end with "return fail(...)".
bool fail(const std::string& operation, const std::string& subject, const std::string& reason) {
    fflush(stdout);
    fprintf(stderr, "%s\n", failure_line(operation, subject, reason).c_str());
    fflush(stderr);
    return false;
}

// For helpers that return a path or a list and so have no false to give: run_command catches the
// exception and prints its line unchanged.
void fail_now(const std::string& operation, const std::string& subject, const std::string& reason) {
    throw command_failure(failure_line(operation, subject, reason));
}

std::string request_reason(tool_context& context, uint8_t cmd, int8_t status) {
    std::string reason;
    if (context.log != nullptr) {
        // Reading the log waits, up to its limit, until the daemon has logged its reads of the
        // request.
        reason = reason_in_log(context.log->of_last_request());
    }
    // Reached with an empty reason when there is no log or when its lines explain nothing.
    if (reason.empty()) {
        reason = status_meaning(cmd);
    }
    // to_string takes the int8_t as an int, so -1 comes out as "-1" and not as a character.
    return reason + " (status " + std::to_string(status) + ")";
}

bool fail_request(tool_context& context, const std::string& operation, const std::string& subject,
                  uint8_t cmd, int8_t status) {
    return fail(operation, subject, request_reason(context, cmd, status));
}

// remote_cwd is put before a relative argument with no separator, so it has to end in '/':
// "/cache/ufs/" and "a" give "/cache/ufs/a". An empty argument is the remote directory itself.
std::string absolute_remote(tool_context& context, const std::string& operation,
                            const std::string& arg) {
    const std::string path = arg.empty()     ? context.remote_cwd
                             : arg[0] == '/' ? arg
                                             : context.remote_cwd + arg;
    // The limit holds for the joined path, so a short relative name can still fail in a deep
    // directory.
    if (path.size() > RFS_PATH_ARG_MAX) {
        fail_now(operation, path,
                 "the path has " + std::to_string(path.size()) +
                     " bytes, the service takes at most " + std::to_string(RFS_PATH_ARG_MAX));
    }
    return path;
}

// Adds a '/' only where dir does not end in one: "/a" and "/a/" both give "/a/b" for "b". An empty
// dir gives "/b".
std::string join_remote(const std::string& dir, const std::string& name) {
    return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + name;
}

std::vector<std::string> remote_operands(tool_context& context, const std::string& operation,
                                         const command_words& args) {
    std::vector<std::string> paths;
    for (const std::string& arg : args) {
        if (!has_glob(arg)) {
            paths.push_back(absolute_remote(context, operation, arg));
            continue;
        }
        const std::string pattern = arg[0] == '/' ? arg : context.remote_cwd + arg;
        // A name that holds a wildcard and exists as it is written is that
        // name (one Tab completion gives, escaped), not a pattern.
        if (pattern.size() <= RFS_PATH_ARG_MAX && context.client.find(pattern).ok()) {
            paths.push_back(pattern);
            continue;
        }
        const glob_expansion matches =
            expand_remote_glob(context.client, pattern, interrupt_pending);
        if (!matches.abandoned.empty()) {
            fail_now(operation, pattern, matches.abandoned);
        }
        if (matches.paths.empty()) {
            fail_now(operation, pattern, "no match");
        }
        paths.insert(paths.end(), matches.paths.begin(), matches.paths.end());
    }
    return paths;
}

// stat follows symbolic links, so a link to a directory counts as one. A missing path or a failed
// stat gives false.
bool local_is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Words from index `from` on, with one blank between them; no quotes are put back. From 1, {"a",
// "b", "c"} gives "b c"; a `from` past the end gives "".
std::string joined(const command_words& words, size_t from) {
    std::string text;
    for (size_t i = from; i < words.size(); ++i) {
        text += (i == from ? "" : " ") + words[i];
    }
    return text;
}

} // namespace peer_tool
