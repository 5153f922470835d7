// SPDX-License-Identifier: MIT
#include "fuzz/seeded_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_channel.h"
#include "fuzz/fuzz_root.h"

namespace fuzz {
namespace {

// Keeps the writable tmpfs mounts that inputs may alter and puts them back between inputs.
// create_seeded_tree must run first: it mounts, fills and watches each entry of parts. Later
// changes arrive as inotify events, which collect_changes turns into a changed flag through
// watched_part, and restore_seeded_tree empties and reseeds the flagged parts. card_in records
// where the card's mount currently is, so part_dir can find the card in either place.
constexpr const char* CARD_MOUNT_DIR = RFS_SD_MOUNT_DIR;
// Where an ejected card's mount waits: not the card's directory, so not present.
constexpr const char EJECTED_CARD_DIR[] = "/.ejected-card";

// Serves both as the watch mask and as the test in collect_changes. Opens and reads are left out,
// so an input that only reads causes no restoration.
constexpr uint32_t CHANGE_EVENTS = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;

// The message uses errno, so call this directly after the call that failed.
[[noreturn]] void tree_failure(const std::string& what) {
    fail("seeded tree: %s: %s", what.c_str(), strerror(errno));
}

// A short write counts as a failure too, since a file cut short would give inputs a different
// tree.
void write_file(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 ||
        write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        tree_failure("seed " + path);
    }
    close(fd);
}

// An existing directory is accepted and keeps the mode it has.
void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        tree_failure("mkdir " + path);
    }
}

// Repeats a to z, so a byte tells its offset modulo 26: the last byte of a 3000-byte file, at
// 2999, is 'j'.
std::string pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    return text;
}

// The ufs root: small and large files, nested and empty directories, a
// working and a dangling link, a comma in a name and a name longer than a
// list entry's name field.
void seed_ufs(const std::string& at) {
    write_file(at + "/hello", "hello");
    write_file(at + "/data.bin", pattern(3000));
    write_file(at + "/a,b", "comma");
    write_file(at + "/" + std::string(200, 'n'), "long name");
    make_dir(at + "/sub");
    write_file(at + "/sub/inner.txt", "inner");
    make_dir(at + "/sub/deeper");
    write_file(at + "/sub/deeper/leaf", "leaf");
    make_dir(at + "/empty");
    symlink("hello", (at + "/link").c_str());
    symlink("missing", (at + "/dangling").c_str());
}

void seed_acdb(const std::string& at) {
    write_file(at + "/acdb.bin", pattern(64));
}

void seed_nothing(const std::string&) {}

void seed_card(const std::string& at) {
    write_file(at + "/song.mp3", pattern(2000));
    make_dir(at + "/music");
    write_file(at + "/music/track.txt", "track");
}

// The seed function is told where to write because the card may be at either of two places. The
// size in options limits how much an input can store in the part.
struct tree_part {
    const char* mount_dir;
    const char* options;
    void (*seed)(const std::string& at);
    bool changed;
};

// The position in this table is the part's number in watched_part and in CARD_PART, so moving a
// row means changing CARD_PART as well.
tree_part parts[] = {
    {"/cache/ufs", "size=16m,mode=0700", seed_ufs, false},
    {"/data/acdb", "size=1m,mode=0700", seed_acdb, false},
    {"/tmp", "size=4m,mode=1777", seed_nothing, false},
    {CARD_MOUNT_DIR, "size=8m,mode=0700", seed_card, false},
};
constexpr size_t CARD_PART = 3;

int watcher = -1;
std::map<int, size_t> watched_part; // inotify watch -> index in parts
// Must change together with the mount move in set_card, or part_dir names the wrong directory.
bool card_in = false;

std::string part_dir(size_t part) {
    return part == CARD_PART && !card_in ? EJECTED_CARD_DIR : parts[part].mount_dir;
}

// Watches dir and every directory beneath it.
void watch_tree(const std::string& dir, size_t part) {
    // Adding a watch for a directory that already has one returns the same number, so running this
    // again after a restoration just refreshes the entry. Directories an input makes later need no
    // watch: creating them already marks the part.
    const int wd =
        inotify_add_watch(watcher, dir.c_str(), CHANGE_EVENTS | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
        tree_failure("watch " + dir);
    }
    watched_part[wd] = part;
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr) {
        tree_failure("open " + dir);
    }
    while (const dirent* entry = readdir(stream)) {
        if (entry->d_type == DT_DIR && strcmp(entry->d_name, ".") != 0 &&
            strcmp(entry->d_name, "..") != 0) {
            watch_tree(dir + "/" + entry->d_name, part);
        }
    }
    closedir(stream);
}

// Empties the directory open as dir_fd, whatever an input left in it.
void empty_dir(int dir_fd) {
    // closedir also closes the descriptor given to fdopendir. The duplicate leaves dir_fd open for
    // the openat and unlinkat calls below and for the caller to close.
    DIR* stream = fdopendir(dup(dir_fd));
    if (stream == nullptr) {
        tree_failure("list a directory to empty it");
    }
    while (const dirent* entry = readdir(stream)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        // A directory can be removed only when empty, so its content goes first. O_NOFOLLOW keeps
        // the descent from passing through a link.
        if (entry->d_type == DT_DIR) {
            const int child = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                tree_failure(std::string("open ") + name);
            }
            empty_dir(child);
            close(child);
        }
        if (unlinkat(dir_fd, name, entry->d_type == DT_DIR ? AT_REMOVEDIR : 0) != 0) {
            tree_failure(std::string("remove ") + name);
        }
    }
    closedir(stream);
}

// Takes the pending change events: each marks its part as changed.
void collect_changes() {
    alignas(inotify_event) char buffer[16384];
    ssize_t got;
    // The descriptor is non-blocking, so once the queue is drained read returns -1 and the loop
    // ends.
    while ((got = read(watcher, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // After an overflow events are lost and this one names no watch, so every part has to
            // count as changed.
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                for (tree_part& p : parts) {
                    p.changed = true;
                }
            }
            const auto found = watched_part.find(event->wd);
            if (found != watched_part.end()) {
                if ((event->mask & CHANGE_EVENTS) != 0) {
                    parts[found->second].changed = true;
                }
                if ((event->mask & IN_IGNORED) != 0) {
                    watched_part.erase(found); // its directory is gone
                }
            }
            // Events vary in length: the header is 16 bytes, so one with a 16-byte name field
            // moves on by 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// Works on the mount where it is now, so an ejected card is restored in its waiting place. The
// part's top directory is emptied but not removed; subdirectories are made anew and therefore need
// new watches.
void restore_part(size_t part) {
    const std::string dir = part_dir(part);
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        tree_failure("open " + dir);
    }
    empty_dir(dir_fd);
    close(dir_fd);
    parts[part].seed(dir);
    watch_tree(dir, part);
}

void move_card(const char* from, const char* to) {
    if (mount(from, to, nullptr, MS_MOVE, nullptr) != 0) {
        tree_failure(std::string("move the card from ") + from + " to " + to);
    }
}

} // namespace

void create_seeded_tree() {
    watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watcher < 0) {
        tree_failure("inotify");
    }
    watcher = move_to_harness_range(watcher);
    make_dir(EJECTED_CARD_DIR);
    for (size_t part = 0; part < sizeof parts / sizeof parts[0]; ++part) {
        make_dir(parts[part].mount_dir);
        if (mount("tmpfs", parts[part].mount_dir, "tmpfs", MS_NOSUID | MS_NODEV,
                  parts[part].options) != 0) {
            tree_failure(std::string("mount tmpfs at ") + parts[part].mount_dir);
        }
        parts[part].seed(parts[part].mount_dir);
        watch_tree(parts[part].mount_dir, part);
    }
    card_in = true;
    // Discards whatever the set-up queued, so that the first restoration sees only an input's
    // changes.
    collect_changes();
    for (tree_part& p : parts) {
        p.changed = false;
    }
}

void restore_seeded_tree() {
    collect_changes();
    bool restored = false;
    for (size_t part = 0; part < sizeof parts / sizeof parts[0]; ++part) {
        if (parts[part].changed) {
            restore_part(part);
            restored = true;
        }
    }
    if (restored) {
        // Without this, the events from emptying and seeding would flag the same parts again at
        // the next call, and they would be restored after every input.
        collect_changes(); // the restoration's own events
        for (tree_part& p : parts) {
            p.changed = false;
        }
    }
    set_card(true);
}

void set_card(bool inserted) {
    // Moving from a directory that does not hold the card would fail and end the run, so asking
    // for the present state does nothing.
    if (inserted == card_in) {
        return;
    }
    if (inserted) {
        move_card(EJECTED_CARD_DIR, CARD_MOUNT_DIR);
    } else {
        move_card(CARD_MOUNT_DIR, EJECTED_CARD_DIR);
    }
    card_in = inserted;
}

bool card_inserted() {
    return card_in;
}

} // namespace fuzz
