// SPDX-License-Identifier: MIT
#include "fuzz/outside_role.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/sha1.h"

namespace fuzz {
namespace {

// Runs a single poll loop that drains the inside's two pipes, reaps it and periodically carries
// files from the staging directories to the host. run_outside owns the loop and hands file work to
// one copier, whose sets of finished names persist from pass to pass so that each pass handles
// just what is new. Content is read whole into memory before a host file is opened, and both sides
// are reached through directory descriptors held in the staging record. The last pass must come
// after both pipes have ended and the inside has been reaped, when nothing can change the staged
// files any more.
constexpr int RELAY_TICK_MS = 1000;
constexpr time_t COPY_INTERVAL_S = 2;
// libFuzzer's inputs are at most -max_len bytes; nothing it writes is larger.
constexpr off_t LARGEST_COPIED_FILE = 64 << 20;
constexpr size_t SHA1_HEX_DIGITS = 40;
// Caps the names printed per directory: with 13 files left behind, 10 are named and a last line
// says "3 files more".
constexpr int REPORTED_LEFT_BEHIND = 10;

const char* const ARTIFACT_KINDS[] = {"crash-", "leak-", "timeout-", "oom-", "slow-unit-"};

// Read by the signal handler, so it must be set before the handlers are installed. While it is 0
// nothing is sent, since kill(0, ...) would signal this process's own group.
volatile pid_t inside_pid = 0;

void forward_signal(int signal_number) {
    if (inside_pid > 0) {
        kill(inside_pid, signal_number);
    }
}

// Accepts lower case digits only, so a hash written in upper case counts as no hash.
bool is_sha1_hex(const std::string& text) {
    if (text.size() != SHA1_HEX_DIGITS) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The hash a file's name claims for its content, or "" if the name is not
// one libFuzzer gives in that directory.
std::string claimed_hash(const staged_dir& dir, const std::string& name) {
    if (dir.kind != staged_dir::artifacts) {
        return is_sha1_hex(name) ? name : "";
    }
    // A name shorter than the prefix also compares unequal, so the substr below never starts past
    // the end. With prefix "out-", the name "out-crash-" plus 40 hex digits leaves "crash-..." as
    // rest and yields the 40 digits.
    if (name.compare(0, dir.name_prefix.size(), dir.name_prefix) != 0) {
        return "";
    }
    const std::string rest = name.substr(dir.name_prefix.size());
    for (const char* kind : ARTIFACT_KINDS) {
        const size_t length = strlen(kind);
        if (rest.compare(0, length, kind) == 0 && is_sha1_hex(rest.substr(length))) {
            return rest.substr(length);
        }
    }
    return "";
}

bool read_staged(int dir_fd, const std::string& name, std::string& content) {
    // The name comes from the inside, so it may be anything. O_NOFOLLOW refuses a symbolic link,
    // and O_NONBLOCK keeps a FIFO without a writer from hanging the open. The type is then checked
    // on the opened descriptor, so swapping the name afterwards changes nothing.
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > LARGEST_COPIED_FILE) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    content.clear();
    char chunk[65536];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        content.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    // A read error ends the loop with -1 and gives false, so the caller never takes partial
    // content for the whole file.
    return got == 0;
}

// A write may take less than it was given: if 60 of 100 bytes go out, the next round starts at 60
// with 40 left. Empty content succeeds without a write.
bool write_all(int fd, const std::string& content) {
    for (size_t at = 0; at < content.size();) {
        const ssize_t put = write(fd, content.data() + at, content.size() - at);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        at += static_cast<size_t>(put);
    }
    return true;
}

// A new host file, never one that exists. Returns false only on a failure
// other than the name being taken (the host has that input already).
bool create_host_file(int host_dir_fd, const std::string& name, const std::string& content,
                      const std::string& shown) {
    const int fd = openat(host_dir_fd, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            return true;
        }
        fprintf(stderr, "fuzz root: cannot copy out %s/%s: %s\n", shown.c_str(), name.c_str(),
                strerror(errno));
        return false;
    }
    const bool ok = write_all(fd, content);
    close(fd);
    if (!ok) {
        fprintf(stderr, "fuzz root: cannot write %s/%s: %s\n", shown.c_str(), name.c_str(),
                strerror(errno));
    }
    return ok;
}

std::vector<std::string> staged_names(int staged_fd) {
    std::vector<std::string> names;
    // Opening "." anew gives the stream its own read position, so each pass lists from the start,
    // and closedir closes this descriptor and leaves staged_fd open.
    const int listing = openat(staged_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = listing < 0 ? nullptr : fdopendir(listing);
    if (stream == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(stream)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(stream);
    return names;
}

class copier {
  public:
    // Element i of done_ belongs to staged.dirs[i]. It starts with the names that were copied in,
    // so the host's own files are neither copied back nor reported as left behind.
    explicit copier(const staging& staged) : staged_(staged), done_(staged.dirs.size()) {
        for (size_t i = 0; i < staged.dirs.size(); ++i) {
            done_[i] = staged.dirs[i].copied_in;
        }
    }

    // Takes the verified files; with final_pass also the driver's plumbing,
    // and says what was left behind.
    void copy(bool final_pass) {
        for (size_t i = 0; i < staged_.dirs.size(); ++i) {
            const staged_dir& dir = staged_.dirs[i];
            if (dir.kind == staged_dir::features) {
                // These names are not checked against their content, so a half-written file could
                // not be told from a finished one; they wait until the inside is gone.
                if (final_pass) {
                    copy_features(dir, done_[i]);
                }
                continue;
            }
            copy_verified(dir, done_[i], final_pass);
        }
        if (final_pass) {
            for (const staged_file& file : staged_.files) {
                copy_single_file(file);
            }
        }
    }

  private:
    void copy_verified(const staged_dir& dir, std::set<std::string>& done, bool final_pass) {
        int left_behind = 0;
        for (const std::string& name : staged_names(dir.staged_fd)) {
            if (done.count(name) != 0) {
                continue;
            }
            const std::string hash = claimed_hash(dir, name);
            std::string content;
            // A file libFuzzer is still writing does not match yet: tried again later.
            if (!hash.empty() && read_staged(dir.staged_fd, name, content) &&
                sha1_hex(reinterpret_cast<const uint8_t*>(content.data()), content.size()) ==
                    hash) {
                // A name the host already has counts as done too. When creation fails the name
                // stays out of the set, and the next pass tries it again.
                if (create_host_file(dir.host_fd, name, content, dir.host_path)) {
                    done.insert(name);
                }
                continue;
            }
            if (final_pass && ++left_behind <= REPORTED_LEFT_BEHIND) {
                fprintf(stderr,
                        "fuzz root: not copied out to %s: %s (its name is not one libFuzzer "
                        "gives its content there)\n",
                        dir.host_path.c_str(), name.c_str());
            }
        }
        if (left_behind > REPORTED_LEFT_BEHIND) {
            fprintf(stderr, "fuzz root: not copied out to %s: %d files more\n",
                    dir.host_path.c_str(), left_behind - REPORTED_LEFT_BEHIND);
        }
    }

    static void copy_features(const staged_dir& dir, const std::set<std::string>& done) {
        for (const std::string& name : staged_names(dir.staged_fd)) {
            std::string content;
            if (done.count(name) == 0 && is_sha1_hex(name) &&
                read_staged(dir.staged_fd, name, content)) {
                create_host_file(dir.host_fd, name, content, dir.host_path);
            }
        }
    }

    void copy_single_file(const staged_file& file) const {
        std::string content;
        // Not every run produces each of these files, so one that cannot be read is skipped
        // without a message.
        if (!read_staged(staged_.plumbing_fd, file.staged_name, content)) {
            return;
        }
        int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
        if (file.append && file.host_existed) {
            // The inside only appends: a header that changed was not its doing.
            if (content.compare(0, file.staged_header.size(), file.staged_header) != 0) {
                fprintf(stderr, "fuzz root: %s was changed in the staging area, not copied out\n",
                        file.host_path.c_str());
                return;
            }
            // Only the tail goes out: with a staged header of 120 bytes and content of 150, the
            // last 30 are appended to the host's file. Content shorter than the header fails the
            // comparison above.
            content.erase(0, file.staged_header.size());
            flags |= O_APPEND;
        } else {
            // An append file the host did not have at the start must still be absent and is
            // written whole; a file that is not for appending is replaced.
            flags |= file.append ? O_EXCL : O_TRUNC;
        }
        const int fd = openat(file.host_dir_fd, file.host_name.c_str(), flags, 0644);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !write_all(fd, content)) {
            fprintf(stderr, "fuzz root: cannot copy out %s: %s\n", file.host_path.c_str(),
                    strerror(errno));
        }
        if (fd >= 0) {
            close(fd);
        }
    }

    // Held by reference, so the staging record must outlive the copier.
    const staging& staged_;
    std::vector<std::set<std::string>> done_;
};

// Called on every turn of the loop. A negative descriptor means there is no stop file to watch; a
// dangling symbolic link counts as present. Without O_EXCL, creating the staged file again is
// harmless.
void relay_stop_file(const staging& staged) {
    if (staged.stop_host_dir_fd < 0 ||
        faccessat(staged.stop_host_dir_fd, staged.stop_host_name.c_str(), F_OK,
                  AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    const int fd =
        openat(staged.plumbing_fd, STAGED_STOP_FILE, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
    }
}

} // namespace

int run_outside(pid_t inside, const staging& staged, int stdout_read, int stderr_read,
                bool show_stdout) {
    inside_pid = inside;
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    // With these handled, the signal ends the inside's run rather than this process, which stays
    // to drain the pipes and make the final copy.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &forward, nullptr);
    }
    // A closed reader of our output then makes write fail instead of killing this process before
    // the final copy.
    signal(SIGPIPE, SIG_IGN);
    copier copies(staged);
    pollfd pipes[2] = {{stdout_read, POLLIN, 0}, {stderr_read, POLLIN, 0}};
    // Hidden output is still read and dropped, because a full pipe would block the inside.
    const int targets[2] = {show_stdout ? STDOUT_FILENO : -1, STDERR_FILENO};
    int open_pipes = 2;
    bool exited = false;
    int status = 0;
    time_t last_copy = time(nullptr);
    // The pipes reach their end once every process inside is gone, which
    // the PID namespace makes so when the inside's first process ends.
    while (open_pipes > 0 || !exited) {
        // The timeout lets reaping, the stop file and copying proceed while the inside is silent.
        // poll ignores entries whose descriptor is -1, so a finished pipe needs no other
        // bookkeeping.
        if (poll(pipes, 2, RELAY_TICK_MS) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (pipes[i].fd < 0 || pipes[i].revents == 0) {
                    continue;
                }
                char chunk[65536];
                const ssize_t got = read(pipes[i].fd, chunk, sizeof chunk);
                if (got > 0 && targets[i] >= 0) {
                    write_all(targets[i], std::string(chunk, static_cast<size_t>(got)));
                } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                    close(pipes[i].fd);
                    pipes[i].fd = -1;
                    --open_pipes;
                }
            }
        }
        if (!exited) {
            int raw = 0;
            // WNOHANG keeps the relay going: blocking here could deadlock with an inside that
            // waits for room in a pipe.
            const pid_t done = waitpid(inside, &raw, WNOHANG);
            if (done == inside) {
                exited = true;
                // Follows the shell's convention for a death by signal: SIGKILL, number 9, becomes
                // 137.
                status = WIFEXITED(raw) ? WEXITSTATUS(raw)
                                        : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
            }
        }
        relay_stop_file(staged);
        if (time(nullptr) - last_copy >= COPY_INTERVAL_S) {
            copies.copy(false);
            last_copy = time(nullptr);
        }
    }
    copies.copy(true);
    return status;
}

} // namespace fuzz
