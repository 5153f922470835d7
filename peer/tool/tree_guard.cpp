// SPDX-License-Identifier: MIT
#include "peer/tool/tree_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace peer_tool {
namespace {

// A descriptor that closes itself.
class held_directory {
  public:
    // Takes ownership of fd. A negative value, as a failed open() returns, is held but never
    // closed, so the caller can test get() afterwards.
    explicit held_directory(int fd) : fd_(fd) {}
    ~held_directory() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    held_directory(const held_directory&) = delete;
    held_directory& operator=(const held_directory&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

// Empty pieces are dropped, so "a//b/" yields "a" and "b". Without a further slash, end is the
// size and start moves one past it, which ends the loop.
std::vector<std::string> steps_of(const std::string& relative) {
    std::vector<std::string> steps;
    size_t start = 0;
    while (start < relative.size()) {
        const size_t slash = relative.find('/', start);
        const size_t end = slash == std::string::npos ? relative.size() : slash;
        if (end > start) {
            steps.push_back(relative.substr(start, end - start));
        }
        start = end + 1;
    }
    return steps;
}

// What the entry `name` in the directory dir_fd is, for a refusal.
std::string kind_of(int dir_fd, const std::string& name) {
    struct stat info {};
    if (fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return strerror(errno);
    }
    return S_ISLNK(info.st_mode) ? "it is a symbolic link" : "it is no directory";
}

} // namespace

std::string refused_name(const std::string& name) {
    if (name.empty()) {
        return "it is empty";
    }
    if (name == "." || name == "..") {
        return "it names a directory itself";
    }
    if (name.find('/') != std::string::npos) {
        return "it holds a '/'";
    }
    // The system calls take c_str(), which stops at the first NUL, so they would act on a shorter
    // name than the one checked here.
    if (name.find('\0') != std::string::npos) {
        return "it holds a NUL";
    }
    return {};
}

std::string escapes_target(const std::string& target, const std::string& path, bool directory) {
    const std::string base = target.empty() ? "." : target;
    if (path == target) {
        return {}; // the target itself is the user's to choose
    }
    // The closing slash makes the comparison end at a step: for target "out", the path "output/x"
    // does not match "out/". An empty target keeps an empty prefix, so even an absolute path
    // matches here.
    const std::string prefix = target.empty() || target.back() == '/' ? target : target + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) {
        return "it lies outside the target " + base;
    }
    const std::vector<std::string> steps = steps_of(path.substr(prefix.size()));
    for (const std::string& step : steps) {
        if (const std::string why = refused_name(step); !why.empty()) {
            return "a step of it is refused: " + why;
        }
    }
    if (steps.empty()) {
        return {};
    }
    // No O_NOFOLLOW here: the target may itself be a symbolic link, unlike the steps below it.
    held_directory dir(open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        return "cannot open the target " + base + ": " + strerror(errno);
    }
    std::string walked = prefix;
    // Opens every step but the last: for "out/a/b/c" it walks a and b and leaves c to the check
    // below. A missing parent is refused, so directories must be made before what goes into them.
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
        // O_NOFOLLOW guards only the final component of a path, so each call is given a single
        // step, relative to the directory already held.
        const int next =
            openat(dir.get(), steps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return walked + steps[i] + ": " + kind_of(dir.get(), steps[i]);
        }
        // Only now may the parent be closed: openat needed it to find next, and kind_of needs it
        // to explain a refusal.
        dir.reset(next);
        walked += steps[i] + "/";
    }
    struct stat info {};
    // A last step that does not exist yet passes, since the tool is about to make it.
    if (fstatat(dir.get(), steps.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) {
            return "it is a symbolic link";
        }
        if (directory && !S_ISDIR(info.st_mode)) {
            return "it is no directory";
        }
    }
    return {};
}

} // namespace peer_tool
