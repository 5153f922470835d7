// SPDX-License-Identifier: MIT
#include "peer/tool/session_start.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "peer/tool/local_paths.h"
#include "sandbox/root_bound.h"

namespace peer_tool {
namespace {

constexpr const char DAEMON_NAME[] = "morvash-remotefs";

std::string executable_dir() {
    char path[4096];
    // readlink writes no terminating zero, so one byte of the buffer is kept back for the one
    // added below.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    path[n] = 0;
    return dir_name(path);
}

// The daemon found from where this tool is: in its build tree (peer/ beside
// the daemon) or installed beside it (bin/ and sbin/ of one prefix). No path
// of the build is compiled in, so an installed tool never runs a build tree's
// daemon.
std::string find_daemon(const std::string& given) {
    if (!given.empty()) {
        return given;
    }
    const std::string here = executable_dir();
    const std::string candidates[] = {
        here + "/" + DAEMON_NAME,
        here + "/../" + DAEMON_NAME,
        here + "/../sbin/" + DAEMON_NAME,
    };
    for (const std::string& candidate : candidates) {
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error(std::string("cannot find ") + DAEMON_NAME +
                             " (built next to this tool or installed in sbin); give --daemon PATH");
}

} // namespace

std::string size_option_problem(const std::string& size) {
    return sandbox::size_in_bytes(size) > 0
               ? std::string()
               : "not a size: " + size + " (a count of bytes, or with k, m or g: 16m)";
}

sandbox::session_options session_options_for(const session_choice& choice) {
    std::string daemon_path = choice.daemon_path;
    std::string daemon_wrapper = choice.daemon_wrapper;
    if (daemon_path.empty()) {
        if (const char* from_environment = getenv("REMOTEFS_DAEMON")) {
            daemon_path = from_environment;
        }
    }
    if (daemon_wrapper.empty()) {
        if (const char* from_environment = getenv("REMOTEFS_DAEMON_WRAPPER")) {
            daemon_wrapper = from_environment;
        }
    }
    sandbox::session_options options;
    std::istringstream wrapper_words(daemon_wrapper);
    for (std::string word; wrapper_words >> word;) {
        options.wrapper.push_back(word);
    }
    options.daemon_path = find_daemon(daemon_path);
    options.root_dir = choice.root_dir;
    if (!choice.root_size.empty()) {
        options.root_size = choice.root_size;
    }
    if (!choice.card_size.empty()) {
        options.card_size = choice.card_size;
    }
    return options;
}

} // namespace peer_tool
