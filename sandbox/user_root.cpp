// SPDX-License-Identifier: MIT
#include "sandbox/user_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sandbox/fd_io.h"

namespace sandbox {
namespace {

// The directories of the machine that no session may take as its "/", nor
// a directory above them.
constexpr const char* SYSTEM_DIRECTORIES[] = {
    "/bin",  "/boot", "/dev", "/etc",  "/home", "/lib", "/lib32", "/lib64", "/libx32", "/opt",
    "/proc", "/root", "/run", "/sbin", "/srv",  "/sys", "/tmp",   "/usr",   "/var"};

// Mount points and links the root needs, children before their parent, so
// removing them in this order leaves no empty parent behind.
constexpr const char* SCAFFOLD_NAMES[] = {"dev/smd8", "dev",   "proc", "usr", "tmp",
                                          "lib",      "lib64", "bin",  "sbin"};
// Names the root building makes as directories and mounts on, or whose
// parent it is: a symbolic link there would take a mount or a new file out
// of DIR.
constexpr const char* DIRECTORY_NAMES[] = {"dev", "proc", "usr", "tmp", "cache", "media", "data"};

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

bool same_directory(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `inner` is `outer` or lies below it (both real paths).
bool holds(const std::string& outer, const std::string& inner) {
    return inner == outer || outer == "/" ||
           (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
            inner[outer.size()] == '/');
}

std::string home_directory() {
    if (const char* home = getenv("HOME"); home != nullptr && *home == '/') {
        return home;
    }
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

bool is_scaffold_name(const std::string& name) {
    for (const char* known : SCAFFOLD_NAMES) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

// Removes dir_fd/name if it is a link, an empty regular file or an empty
// directory; never follows a link.
void remove_scaffold(int dir_fd, const std::string& name) {
    const size_t slash = name.rfind('/');
    unique_fd parent;
    int base_fd = dir_fd;
    std::string base = name;
    if (slash != std::string::npos) {
        parent.reset(openat(dir_fd, name.substr(0, slash).c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!parent) {
            return;
        }
        base_fd = parent.get();
        base = name.substr(slash + 1);
    }
    struct stat st {};
    if (fstatat(base_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        unlinkat(base_fd, base.c_str(), AT_REMOVEDIR); // fails when not empty
    } else if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size == 0)) {
        unlinkat(base_fd, base.c_str(), 0);
    }
}

// The names an earlier session recorded and did not live to remove. The
// marker is sealed read-only inside the root while a session runs; only
// known names count all the same.
std::vector<std::string> read_marker(int dir_fd) {
    std::vector<std::string> names;
    const unique_fd marker(openat(dir_fd, SCAFFOLD_MARKER, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!marker) {
        return names;
    }
    std::string text;
    char chunk[512];
    for (ssize_t got; text.size() < 4096 && (got = read(marker.get(), chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<size_t>(got));
    }
    for (size_t from = 0; from < text.size();) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string name = text.substr(from, end - from);
        if (is_scaffold_name(name)) {
            names.push_back(name);
        }
        from = end + 1;
    }
    return names;
}

void write_marker(int dir_fd, const std::vector<std::string>& names, const std::string& dir) {
    std::string text;
    for (const std::string& name : names) {
        text += name + "\n";
    }
    const unique_fd marker(
        openat(dir_fd, SCAFFOLD_MARKER,
               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!marker) {
        throw std::runtime_error("cannot record the root's mount points in " + dir + "/" +
                                 SCAFFOLD_MARKER + ": " + errno_text());
    }
    write_all(marker.get(), text.data(), text.size());
}

// Deep enough for any tree the daemon can make (its paths are at most a few
// hundred bytes); a deeper one is not the daemon's.
constexpr int SET_ID_SEARCH_DEPTH = 256;

// Clears the set-id bits of every regular file below dir_fd (named `at`),
// without following a link or leaving the file system, and adds each to
// `found`.
void clear_set_id_below(int dir_fd, const std::string& at, int depth,
                        std::vector<std::string>& found) {
    const int fd = open_directory_unseen(dir_fd);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    struct stat top {};
    fstat(dirfd(dir), &top);
    for (const dirent* entry; (entry = readdir(dir)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st {};
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_dev != top.st_dev) {
            continue;
        }
        const std::string path = at.empty() ? name : at + "/" + name;
        if (S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
            const unique_fd file(openat(dirfd(dir), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            const std::string link = "/proc/self/fd/" + std::to_string(file.get());
            if (file && chmod(link.c_str(), st.st_mode & 01777) == 0) {
                found.push_back(path);
            } else {
                found.push_back(path + " (its set-id bits could not be cleared: " + errno_text() +
                                ")");
            }
        } else if (S_ISDIR(st.st_mode) && depth < SET_ID_SEARCH_DEPTH) {
            const unique_fd below(
                openat(dirfd(dir), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (below) {
                clear_set_id_below(below.get(), path, depth + 1, found);
            }
        }
    }
    closedir(dir);
}

} // namespace

std::vector<std::string> clear_set_id_files(int dir_fd) {
    std::vector<std::string> found;
    clear_set_id_below(dir_fd, "", 0, found);
    return found;
}

std::string refuse_user_root(const std::string& dir) {
    const std::string resolved = real_path(dir);
    struct stat target {};
    if (resolved.empty() || stat(resolved.c_str(), &target) != 0) {
        return "cannot use " + dir + " as the root: " + errno_text();
    }
    if (!S_ISDIR(target.st_mode)) {
        return "cannot use " + dir + " as the root: not a directory";
    }
    struct stat own_root {};
    if (resolved == "/" || (stat("/", &own_root) == 0 && same_directory(target, own_root))) {
        return "refusing " + dir + " as the root: it is this machine's \"/\"";
    }
    // Is one before holds one: with a merged /usr, /usr is a system
    // directory and holds the real /bin.
    for (const bool only_equal : {true, false}) {
        for (const char* system : SYSTEM_DIRECTORIES) {
            struct stat st {};
            const std::string system_real = real_path(system);
            if (system_real.empty() || stat(system_real.c_str(), &st) != 0) {
                continue;
            }
            if (resolved == system_real || same_directory(target, st)) {
                return "refusing " + dir + " as the root: it is the system directory " + system;
            }
            if (!only_equal && holds(resolved, system_real)) {
                return "refusing " + dir + " as the root: it holds the system directory " + system;
            }
        }
    }
    const std::string home = home_directory();
    if (!home.empty() && real_path(home) == resolved) {
        return "refusing " + dir + " as the root: it is the home directory " + home;
    }
    return {};
}

user_root::user_root(const std::string& dir) {
    if (const std::string why = refuse_user_root(dir); !why.empty()) {
        throw std::runtime_error(why);
    }
    dir_name_ = dir;
    dir_.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_) {
        throw std::runtime_error("cannot open the root directory " + dir + ": " + errno_text());
    }
    // One session at a time in DIR: another's mount points would look like
    // leftovers to clean up, and removing them on the machine's side takes
    // them away from under that session's mounts.
    if (flock(dir_.get(), LOCK_EX | LOCK_NB) != 0) {
        throw std::runtime_error(
            errno == EWOULDBLOCK ? dir + " is the root of another session already"
                                 : "cannot lock the root directory " + dir + ": " + errno_text());
    }
    for (const char* name : DIRECTORY_NAMES) {
        struct stat st {};
        if (fstatat(dir_.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            throw std::runtime_error("refusing " + dir + " as the root: " + dir + "/" + name +
                                     " is a symbolic link, where the root needs a directory");
        }
    }
    for (const std::string& left : read_marker(dir_.get())) {
        remove_scaffold(dir_.get(), left);
    }
    for (const char* name : SCAFFOLD_NAMES) {
        struct stat st {};
        if (fstatat(dir_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            created_.emplace_back(name);
        }
    }
    // Written even when empty: the root seals it, so the peer can neither
    // write it nor make one of its own while the session runs.
    write_marker(dir_.get(), created_, dir);
}

user_root::~user_root() {
    for (const std::string& name : created_) {
        remove_scaffold(dir_.get(), name);
    }
    unlinkat(dir_.get(), SCAFFOLD_MARKER, 0);
    // A set-id file the peer left (an empty one can be made through the
    // protocol) would be one of the owner's on the host's disk.
    for (const std::string& left : clear_set_id_files(dir_.get())) {
        fprintf(stderr,
                "throw-away root: WARNING: %s/%s was left set-user-ID or set-group-ID "
                "by the session; its set-id bits are cleared\n",
                dir_name_.c_str(), left.c_str());
    }
}

} // namespace sandbox
