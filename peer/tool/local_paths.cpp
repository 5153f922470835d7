// SPDX-License-Identifier: MIT
#include "peer/tool/local_paths.h"

#include <ftw.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace peer_tool {
namespace {

// Turns the local paths of commands into host paths, expands wildcards and splits names. resolve()
// makes the scratch folder on first use and keeps its name in scratch_; the destructor removes
// that tree through remove_entry.
int remove_entry(const char* path, const struct stat*, int, FTW*) {
    ::remove(path);
    // Zero keeps nftw walking, so an entry that cannot be removed does not stop the rest.
    return 0;
}

} // namespace

local_paths::~local_paths() {
    if (!scratch_.empty()) {
        // FTW_DEPTH hands over a folder after its contents, since remove() needs it empty;
        // FTW_PHYS keeps symbolic links from being followed out of the scratch folder.
        nftw(scratch_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

std::string local_paths::resolve(const std::string& path) {
    const size_t prefix = sizeof SCRATCH_PREFIX - 1;
    // The prefix must be a whole first component: "$SCRATCH/a" maps into the folder, "$SCRATCHY"
    // stays an ordinary path.
    if (path.compare(0, prefix, SCRATCH_PREFIX) == 0 &&
        (path.size() == prefix || path[prefix] == '/')) {
        if (scratch_.empty()) {
            const char* tmp = getenv("TMPDIR");
            std::string pattern =
                std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/remotefs-peer-XXXXXX";
            std::vector<char> name(pattern.begin(), pattern.end());
            // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated
            // buffer.
            name.push_back(0);
            if (mkdtemp(name.data()) == nullptr) {
                throw std::runtime_error("cannot make a scratch folder " + pattern + ": " +
                                         strerror(errno));
            }
            scratch_ = name.data();
        }
        return scratch_ + path.substr(prefix);
    }
    return path;
}

std::string local_paths::current() const {
    char* here = getcwd(nullptr, 0);
    const std::string dir = here != nullptr ? here : ".";
    free(here);
    return dir;
}

std::vector<std::string> local_matches(const std::string& pattern) {
    struct stat info {};
    if (pattern.find_first_of("*?[") == std::string::npos || lstat(pattern.c_str(), &info) == 0) {
        return {pattern};
    }
    std::vector<std::string> paths;
    glob_t found{};
    if (glob(pattern.c_str(), GLOB_NOESCAPE, nullptr, &found) == 0) {
        paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    }
    globfree(&found);
    return paths;
}

std::string base_name(const std::string& path) {
    std::string trimmed = path;
    // "a/b/" gives "b"; a lone "/" is not trimmed and gives an empty name.
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace peer_tool
