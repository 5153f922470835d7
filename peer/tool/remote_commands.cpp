// SPDX-License-Identifier: MIT
// The commands that ask the service about paths or change them.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "peer/hex.h"
#include "peer/tool/command_set.h"
#include "peer/tool/command_support.h"
#include "peer/tool/interrupt.h"
#include "peer/tool/text_format.h"
#include "peer/tool/tree_guard.h"
#include "protocol/protocol.h"

namespace peer_tool {
namespace {

// The flag numbers travel untranslated to the board's open(), which is
// Linux: this host's <fcntl.h> values are the board's.
constexpr uint32_t REMOTE_READ_ONLY = O_RDONLY;
constexpr size_t DEFAULT_TERMINAL_WIDTH = 80;
// How many of the entries a directory keeps after rm -r are named.
constexpr size_t REMAINING_NAMED = 5;
// On a terminal ls sorts a directory's entries by name, up to this many; a
// longer listing is printed as the walk brings it, so that what the tool
// holds never grows with the directory.
constexpr size_t SORTED_LISTING_MAX = 4096;
// How many entries rm -r looks at, below what a directory kept, for why.
constexpr size_t KEPT_LOOKS = 1000;

// A listing may carry these two names; remove_one skips them, since an emptied directory would
// otherwise look as if something were left in it.
bool is_dot_entry(const std::string& name) {
    return name == "." || name == "..";
}

// A path as the user would write it: relative to the remote directory when
// it lies below it.
std::string relative_path(const tool_context& context, const std::string& path) {
    // cmd_cd keeps remote_cwd ending in '/', so a plain prefix match stops at a path boundary:
    // with /data/ the path /data/a/b becomes a/b, while /database/x stays whole. The strict size
    // test keeps the directory itself from turning into an empty string.
    if (path.size() > context.remote_cwd.size() &&
        path.compare(0, context.remote_cwd.size(), context.remote_cwd) == 0) {
        return path.substr(context.remote_cwd.size());
    }
    return path;
}

// The same with its control bytes escaped, as every name from the board.
std::string shown_path(const tool_context& context, const std::string& path) {
    return peer::escape_text(relative_path(context, path));
}

// Asks the terminal on each call and keeps nothing, so a window resized between two commands
// counts at the next listing.
size_t terminal_width() {
    winsize size{};
    // The ioctl can succeed with ws_col at 0 when nobody has set the terminal's size; taken as it
    // is, that would force print_names down to one column.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return DEFAULT_TERMINAL_WIDTH;
}

// Names (escaped already) in columns, down then across, as ls prints them on
// a terminal; one a line otherwise.
void print_names(const std::vector<std::string>& names, bool columns) {
    // cmd_ls calls this even when it collected no file names; an empty list prints nothing at all,
    // not a blank line.
    if (!columns || names.empty()) {
        for (const std::string& name : names) {
            printf("%s\n", name.c_str());
        }
        return;
    }
    size_t widest = 0;
    for (const std::string& name : names) {
        widest = std::max(widest, name.size());
    }
    // Two blanks part the widest name from the next column.
    const size_t column_width = widest + 2;
    // At least one column, even when a single name is wider than the terminal: zero would make the
    // next line divide by zero. With 7 names, the widest of 10 bytes, and 80 columns, the cells
    // are 12 wide, 6 fit in a row and (7 + 5) / 6 gives 2 rows.
    const size_t per_row = std::max<size_t>(1, terminal_width() / column_width);
    const size_t rows = (names.size() + per_row - 1) / per_row;
    for (size_t row = 0; row < rows; ++row) {
        std::string line;
        // Stepping by the number of rows makes the order run down the columns: in the example of 7
        // names in 2 rows, row 0 holds names 0, 2, 4 and 6, and row 1 holds 1, 3 and 5.
        for (size_t at = row; at < names.size(); at += rows) {
            std::string cell = names[at];
            // The last cell of a row is left unpadded, so no line ends in blanks.
            if (at + rows < names.size()) {
                cell.resize(column_width, ' ');
            }
            line += cell;
        }
        printf("%s\n", line.c_str());
    }
}

// One line of ls -l, as ls -ln prints it: mode, links, owner and group as
// numbers, size, time, name. Without a stat record (it failed) the first
// four are question marks.
std::string long_line(const peer::rfs_stat_record* info, uint32_t size, uint32_t mtime,
                      const std::string& name, bool human) {
    char head[64];
    if (info == nullptr) {
        snprintf(head, sizeof head, "?????????? %3s %5s %5s", "?", "?", "?");
    } else {
        snprintf(head, sizeof head, "%s %3u %5u %5u", mode_string(info->mode).c_str(),
                 unsigned{info->nlink}, unsigned{info->uid}, unsigned{info->gid});
    }
    const std::string shown_size = human ? human_size(size) : std::to_string(size);
    char tail[32];
    snprintf(tail, sizeof tail, " %10s ", shown_size.c_str());
    return head + std::string(tail) + format_time(mtime) + " " + peer::escape_text(name);
}

void print_long(const peer::rfs_stat_record* info, uint32_t size, uint32_t mtime,
                const std::string& name, bool human) {
    printf("%s\n", long_line(info, size, mtime, name, human).c_str());
}

// The lines of one listing: printed as they come, or on a terminal held and
// sorted by name until there are more than SORTED_LISTING_MAX of them.
class listing_lines {
  public:
    listing_lines(const std::string& dir, bool sorted, bool columns)
        : dir_(dir), sorted_(sorted), columns_(columns) {}

    void add(const std::string& name, std::string line) {
        if (!sorted_) {
            printf("%s\n", line.c_str());
            return;
        }
        held_.push_back({name, std::move(line)});
        if (held_.size() > SORTED_LISTING_MAX) {
            fprintf(stderr,
                    "ls %s: more than %zu entries, printed as the walk brings them, unsorted\n",
                    peer::escape_text(dir_).c_str(), SORTED_LISTING_MAX);
            for (const auto& entry : held_) {
                printf("%s\n", entry.second.c_str());
            }
            held_.clear();
            held_.shrink_to_fit();
            sorted_ = false;
        }
    }

    // Prints what is held once the walk is complete.
    void finish() {
        if (!sorted_) {
            return;
        }
        std::sort(held_.begin(), held_.end());
        std::vector<std::string> lines;
        for (auto& entry : held_) {
            lines.push_back(std::move(entry.second));
        }
        held_.clear();
        print_names(lines, columns_);
    }

  private:
    std::string dir_;
    bool sorted_;
    bool columns_;
    std::vector<std::pair<std::string, std::string>> held_; // name, line
};

// One directory's listing, printed as the walk goes; false when the walk
// failed (what came before is printed). Ctrl-C ends a walk at its next step,
// however long the board's listing.
bool list_directory(tool_context& context, const std::string& dir, bool long_format, bool columns,
                    bool human) {
    listing_lines lines(dir, context.columns, columns && !long_format);
    const peer::walk_result walk = context.client.walk(
        dir, peer::LIST_WALK_LIMIT, interrupt_pending, [&](const peer::list_entry& entry) {
            if (!long_format) {
                lines.add(entry.name, peer::escape_text(entry.name));
                return;
            }
            // A listing entry carries no type, mode, links or owner; stat
            // tells them, between two steps of the walk.
            const std::string path = join_remote(dir, entry.name);
            peer::value_reply<peer::rfs_stat_record> info; // failed until asked
            if (path.size() <= RFS_PATH_ARG_MAX) {
                info = context.client.stat(path);
            }
            lines.add(entry.name, long_line(info.ok() ? &info.value : nullptr, entry.size,
                                            entry.mtime, entry.name, human));
        });
    if (walk.end == peer::walk_end::stopped) {
        return fail("ls", dir, "interrupted");
    }
    if (walk.end == peer::walk_end::too_many) {
        return fail("ls", dir,
                    "the listing has no end after " + std::to_string(peer::LIST_WALK_LIMIT) +
                        " entries");
    }
    if (walk.end == peer::walk_end::lapsed) {
        return fail("ls", dir,
                    "the walk lapsed after " + std::to_string(walk.count) +
                        " entries (a step came " + std::to_string(RFS_LIST_IDLE_MS) +
                        " ms or more after the last); the listing is incomplete");
    }
    if (walk.end != peer::walk_end::complete) {
        return fail_request(context, "ls", dir, RFS_CMD_LIST, RFS_STATUS_FAILED);
    }
    lines.finish();
    return true;
}

// Lays the record out as the stat command does. The path is escaped here, so callers pass it raw.
void print_stat(const std::string& path, const peer::rfs_stat_record& s) {
    printf("  File: %s\n", peer::escape_text(path).c_str());
    printf("  Size: %-12u Blocks: %-8u IO Block: %-6u %s\n", s.size, s.blocks, s.blksize,
           file_type_name(s.mode).c_str());
    printf("Device: %xh  Inode: %-10u Links: %u", s.dev, s.ino, s.nlink);
    // rdev has a meaning only for character and block devices, so other types leave it out.
    if (S_ISCHR(s.mode) || S_ISBLK(s.mode)) {
        printf("  Device type: %xh", s.rdev);
    }
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky:
    // a mode of 0100644 prints as 0644. The type still shows in the mode string beside it.
    printf("\nAccess: (%04o/%s)  Uid: %u  Gid: %u\n", s.mode & 07777u, mode_string(s.mode).c_str(),
           s.uid, s.gid);
    printf("Access: %s\nModify: %s\nChange: %s\n", format_time(s.atime).c_str(),
           format_time(s.mtime).c_str(), format_time(s.ctime).c_str());
}

// Copies the remote file to standard output chunk by chunk. Once the file is open, the end of the
// file, a failed read and an interrupt all leave the loop by break, never by return, so that the
// descriptor held on the board is closed in each case.
bool cat_one(tool_context& context, const std::string& path) {
    const int32_t fd = context.client.open(path, REMOTE_READ_ONLY, 0);
    if (fd < 0) {
        return fail_request(context, "cat", path, RFS_CMD_OPEN, RFS_STATUS_FAILED);
    }
    bool ok = true;
    for (;;) {
        if (interrupt_pending()) {
            ok = fail("cat", path, "interrupted");
            break;
        }
        const peer::value_reply<peer::bytes> chunk = context.client.read(fd, RFS_MAX_PACKET_DATA);
        if (!chunk.ok()) {
            ok = fail("cat", path, "read failed (status " + std::to_string(chunk.status) + ")");
            break;
        }
        // A successful read of no bytes is the end of the file.
        if (chunk.value.empty()) {
            break;
        }
        fwrite(chunk.value.data(), 1, chunk.value.size(), stdout);
    }
    // Pushes out what stdio still holds before a failed close can be reported.
    fflush(stdout);
    const peer::status_reply closed = context.client.close(fd);
    // A failed close is reported only when the reading went well, so one file does not give two
    // messages for one trouble.
    if (ok && !closed.ok()) {
        return fail("cat", path, "close failed (status " + std::to_string(closed.status) + ")");
    }
    return ok;
}

// What rm -r found below the entries a directory kept.
struct kept_search {
    size_t looks_left = KEPT_LOOKS;
    std::string kept;     // an entry of a kind the service keeps ("" until found)
    std::string too_long; // a path longer than the service goes into
};

// A directory of the search: `base`, a path a request can carry, and
// `below`, the way from it ("" for base itself). Past RFS_PATH_ARG_MAX bytes
// the search asks from base, which the service's working directory becomes
// first (a relative path resolves there), so it sees as deep as the service
// removes.
struct kept_place {
    std::string base;
    std::string below;
    std::string path() const { return below.empty() ? base : join_remote(base, below); }
    kept_place child(const std::string& name) const {
        if (join_remote(path(), name).size() <= RFS_PATH_ARG_MAX) {
            return {join_remote(path(), name), ""};
        }
        return {base, below.empty() ? name : below + "/" + name};
    }
};

// The path a request names `place` by, with the working directory moved to
// its base when that is needed; "" when no request can name it.
std::string asked_as(tool_context& context, const kept_place& place) {
    if (place.below.empty()) {
        return place.base;
    }
    if (place.below.size() > RFS_PATH_ARG_MAX || !context.client.chdir(place.base).ok()) {
        return {};
    }
    return place.below;
}

// Looks below `names` of `dir`, depth first, for what makes the service
// keep them: an entry that is no directory (a symbolic link, device or
// socket: the service never deletes those), or a path longer than it goes
// into. True once either is found.
bool find_kept(tool_context& context, const kept_place& dir, const std::vector<std::string>& names,
               kept_search& search) {
    for (const std::string& name : names) {
        if (search.looks_left == 0 || interrupt_pending()) {
            return false;
        }
        --search.looks_left;
        const kept_place place = dir.child(name);
        if (place.path().size() > RFS_REMOVE_PATH_MAX) {
            // A name that fills the list entry's field may go on.
            search.too_long = place.path() + (name.size() >= RFS_LIST_ENTRY_NAME_SIZE ? "..." : "");
            return true;
        }
        const std::string asked = asked_as(context, place);
        if (asked.empty()) {
            continue;
        }
        // The service's stat follows a link: a listed entry it cannot stat
        // is a dangling one.
        const peer::value_reply<peer::rfs_stat_record> info = context.client.stat(asked);
        if (!info.ok() || !S_ISDIR(info.value.mode)) {
            search.kept = place.path();
            return true;
        }
        // A listing step moves the working directory back to the ufs root:
        // the walk's first step, which opens the directory, is what counts.
        if (asked_as(context, place).empty()) {
            continue;
        }
        const peer::walk_result below =
            context.client.walk(asked, TREE_ENTRY_LIMIT, interrupt_pending);
        if (below.end == peer::walk_end::stopped) {
            return false;
        }
        std::vector<std::string> below_names;
        for (const peer::list_entry& entry : below.entries) {
            if (!is_dot_entry(entry.name)) {
                below_names.push_back(entry.name);
            }
        }
        if (find_kept(context, place, below_names, search)) {
            return true;
        }
    }
    return false;
}

// Why the service kept entries of a directory it emptied.
std::string kept_reason(tool_context& context, const std::string& dir,
                        const std::vector<std::string>& left) {
    const std::string too_long =
        "does not go into paths longer than " + std::to_string(RFS_REMOVE_PATH_MAX) + " bytes";
    kept_search search;
    find_kept(context, {dir, ""}, left, search);
    if (search.too_long.empty()) {
        // With nothing found (the looks ran out), both reasons stand.
        return "the service keeps symbolic links, devices and sockets" +
               (search.kept.empty() ? ", and " + too_long : std::string());
    }
    return "the service " + too_long + ", as " + peer::escape_text(search.too_long) +
           " (more than " + std::to_string(RFS_REMOVE_PATH_MAX) + " bytes)";
}

// Removes one path and checks that it is gone (or, for a directory, empty):
// the service answers 0 for some paths it could not remove.
bool remove_one(tool_context& context, const std::string& path, bool recursive) {
    const peer::value_reply<peer::rfs_stat_record> info = context.client.stat(path);
    if (!info.ok()) {
        return fail_request(context, "rm", path, RFS_CMD_STAT, info.status);
    }
    const bool directory = S_ISDIR(info.value.mode);
    if (directory && !recursive) {
        return fail("rm", path,
                    "is a directory; rm -r empties it (the service keeps the directory itself)");
    }
    const peer::status_reply removed = context.client.remove(path);
    if (!removed.ok()) {
        return fail_request(context, "rm", path, RFS_CMD_REMOVE, removed.status);
    }
    if (!directory) {
        if (context.client.find(path).ok()) {
            return fail("rm", path, "still there, although remove answered status 0");
        }
        return true;
    }
    // What is left, in a walk bounded as a plan is and ended by Ctrl-C.
    const peer::walk_result walk = context.client.walk(path, TREE_ENTRY_LIMIT, interrupt_pending);
    if (walk.end == peer::walk_end::stopped) {
        return fail("rm", path, "interrupted while listing what is left");
    }
    if (walk.end == peer::walk_end::failed) {
        return fail_request(context, "rm", path, RFS_CMD_LIST, RFS_STATUS_FAILED);
    }
    std::vector<std::string> left;
    for (const peer::list_entry& entry : walk.entries) {
        if (!is_dot_entry(entry.name)) {
            left.push_back(entry.name);
        }
    }
    if (!left.empty()) {
        std::sort(left.begin(), left.end());
        std::string names;
        for (size_t i = 0; i < left.size() && i < REMAINING_NAMED; ++i) {
            names += (i == 0 ? "" : ", ") + left[i];
        }
        if (left.size() > REMAINING_NAMED) {
            names += ", ...";
        }
        const bool more = walk.end == peer::walk_end::too_many;
        return fail("rm", path,
                    (more ? "more than " : "") + std::to_string(left.size()) + " entries remain (" +
                        peer::escape_text(names) + "): " + kept_reason(context, path, left));
    }
    printf("%s emptied; the service keeps the directory itself (the protocol cannot delete a "
           "directory)\n",
           peer::escape_text(path).c_str());
    return true;
}

} // namespace

bool cmd_ls(tool_context& context, const command_words& words) {
    // -a is sftp's habit: the service lists no "." or "..", and ls shows
    // every name it lists, those starting with '.' included, with or without.
    const command_args args(words,
                            {{'l', nullptr, false},
                             {'1', nullptr, false},
                             {'a', nullptr, false},
                             {'h', nullptr, false}},
                            0, -1);
    const bool long_format = args.has('l');
    const bool human = args.has('h');
    const std::vector<std::string> paths = args.count() == 0
                                               ? std::vector<std::string>{context.remote_cwd}
                                               : remote_operands(context, "ls", args.operands());
    bool ok = true;
    std::vector<std::string> dirs;
    std::vector<std::string> file_names;
    for (const std::string& path : paths) {
        const peer::value_reply<peer::rfs_stat_record> info = context.client.stat(path);
        if (!info.ok()) {
            ok = fail_request(context, "ls", path, RFS_CMD_STAT, info.status);
            continue;
        }
        if (S_ISDIR(info.value.mode)) {
            dirs.push_back(path);
        } else if (long_format) {
            print_long(&info.value, info.value.size, info.value.mtime, relative_path(context, path),
                       human);
        } else {
            file_names.push_back(shown_path(context, path));
        }
    }
    print_names(file_names, context.columns && !args.has('1'));
    const bool headed = dirs.size() + file_names.size() > 1 || (!dirs.empty() && !ok);
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (headed) {
            printf("%s%s:\n", i == 0 && file_names.empty() ? "" : "\n",
                   shown_path(context, dirs[i]).c_str());
        }
        ok = list_directory(context, dirs[i], long_format, context.columns && !args.has('1'),
                            human) &&
             ok;
    }
    return ok;
}

// Without an operand it goes to RFS_UFS_ROOT. remote_cwd changes only after the service has
// accepted the move, so a failed cd leaves both the local record and its '/' ending as they were.
bool cmd_cd(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 0, 1);
    const std::string target =
        args.count() == 1 ? absolute_remote(context, "cd", args.operand(0)) : RFS_UFS_ROOT;
    const peer::value_reply<std::string> moved = context.client.chdir(target);
    if (!moved.ok()) {
        return fail_request(context, "cd", target, RFS_CMD_CHDIR, moved.status);
    }
    // The reply is the service's getcwd() with '/' appended: "//" for the root.
    std::string cwd = moved.value == "//" ? "/" : moved.value;
    // relative_path relies on this ending: a reply of "/data" is stored as "/data/", and an empty
    // one as "/".
    if (cwd.empty() || cwd.back() != '/') {
        cwd += '/';
    }
    context.remote_cwd = cwd;
    return true;
}

bool cmd_pwd(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 0, 0);
    // Answers from the directory stored by the last successful cd, without a request to the
    // service.
    printf("%s\n", peer::escape_text(context.remote_cwd).c_str());
    return true;
}

// A path that fails is reported and the loop goes on, so the others are still printed; one failure
// is enough to make the result false.
bool cmd_stat(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 1, -1);
    bool ok = true;
    for (const std::string& path : remote_operands(context, "stat", args.operands())) {
        const peer::value_reply<peer::rfs_stat_record> reply = context.client.stat(path);
        if (!reply.ok()) {
            ok = fail_request(context, "stat", path, RFS_CMD_STAT, reply.status);
            continue;
        }
        print_stat(path, reply.value);
    }
    return ok;
}

bool cmd_df(tool_context& context, const command_words& words) {
    const command_args args(words, {{'h', nullptr, false}, {'i', nullptr, false}}, 0, 1);
    const std::string path = absolute_remote(context, "df", args.count() ? args.operand(0) : "");
    const peer::value_reply<peer::rfs_statfs_record> reply = context.client.statfs(path);
    if (!reply.ok()) {
        return fail_request(context, "df", path, RFS_CMD_STATFS, reply.status);
    }
    const peer::rfs_statfs_record& fs = reply.value;
    const std::string type = fs_type_name(fs.type);
    if (args.has('i')) {
        const uint64_t used = fs.files - std::min(fs.ffree, fs.files);
        printf("%-9s %10s %10s %10s %5s  %s\n", "Type", "Inodes", "IUsed", "IFree", "IUse%",
               "Path");
        printf("%-9s %10llu %10llu %10llu %4u%%  %s\n", type.c_str(),
               static_cast<unsigned long long>(fs.files), static_cast<unsigned long long>(used),
               static_cast<unsigned long long>(fs.ffree), use_percent(used, fs.ffree),
               peer::escape_text(path).c_str());
        return true;
    }
    // The board's fields are 64 bits each: their products are taken in 128
    // bits, and the share used from the block counts.
    const uint64_t used_blocks = fs.blocks - std::min(fs.bfree, fs.blocks);
    const wide_count size = wide_count::product(fs.blocks, fs.bsize);
    const wide_count used = wide_count::product(used_blocks, fs.bsize);
    const wide_count avail = wide_count::product(fs.bavail, fs.bsize);
    const auto in_kilobytes = [](wide_count bytes) {
        bytes.divide(1024);
        return bytes.decimal();
    };
    const unsigned percent = use_percent(used_blocks, fs.bavail);
    if (args.has('h')) {
        printf("%-9s %8s %8s %8s %4s  %s\n", "Type", "Size", "Used", "Avail", "Use%", "Path");
        printf("%-9s %8s %8s %8s %3u%%  %s\n", type.c_str(), human_size(size).c_str(),
               human_size(used).c_str(), human_size(avail).c_str(), percent,
               peer::escape_text(path).c_str());
        return true;
    }
    printf("%-9s %12s %12s %12s %4s  %s\n", "Type", "1K-blocks", "Used", "Available", "Use%",
           "Path");
    printf("%-9s %12s %12s %12s %3u%%  %s\n", type.c_str(), in_kilobytes(size).c_str(),
           in_kilobytes(used).c_str(), in_kilobytes(avail).c_str(), percent,
           peer::escape_text(path).c_str());
    return true;
}

// A path that is not found is treated as a failed request, so the answer is in the return value as
// well as in the text.
bool cmd_exists(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 1, 1);
    const std::string path = absolute_remote(context, "exists", args.operand(0));
    const peer::status_reply found = context.client.find(path);
    if (!found.ok()) {
        return fail_request(context, "exists", path, RFS_CMD_FIND, found.status);
    }
    printf("%s exists\n", peer::escape_text(path).c_str());
    return true;
}

bool cmd_size(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 1, -1);
    bool ok = true;
    for (const std::string& path : remote_operands(context, "size", args.operands())) {
        // The reply is signed, so sizes from 2 GiB up arrive negative; the cast below restores
        // them: -1294967296 prints as 3000000000.
        const peer::value_reply<int32_t> size = context.client.path_fsize(path);
        if (!size.ok()) {
            ok = fail_request(context, "size", path, RFS_CMD_PATH_FSIZE, size.status);
            continue;
        }
        // The value is the low 32 bits of the size.
        printf("%s: %u bytes\n", peer::escape_text(path).c_str(),
               static_cast<uint32_t>(size.value));
    }
    return ok;
}

bool cmd_cat(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 1, -1);
    bool ok = true;
    for (const std::string& path : remote_operands(context, "cat", args.operands())) {
        // cat_one stands left of &&, so a file that fails does not keep the following ones from
        // being printed.
        ok = cat_one(context, path) && ok;
    }
    return ok;
}

bool cmd_rm(tool_context& context, const command_words& words) {
    const command_args args(words, {{'r', nullptr, false}}, 1, -1);
    bool ok = true;
    for (const std::string& path : remote_operands(context, "rm", args.operands())) {
        // As in cmd_cat, the call comes first so that each path is tried; the paths removed before
        // or after a failure stay removed.
        ok = remove_one(context, path, args.has('r')) && ok;
    }
    return ok;
}

bool cmd_mv(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 2, 2);
    const std::string source = absolute_remote(context, "mv", args.operand(0));
    const std::string destination = absolute_remote(context, "mv", args.operand(1));
    const peer::status_reply moved = context.client.move(source, destination);
    // fail_request runs only when the move failed, and its result becomes the command's. The
    // message names both paths, since either may be the cause.
    return moved.ok() ||
           fail_request(context, "mv", source + " " + destination, RFS_CMD_MOVE, moved.status);
}

// mkdir -p: each missing step of path made, parents first; a step that is
// a directory already will do, one that is something else fails.
bool make_with_parents(tool_context& context, const std::string& path) {
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string step = path.substr(0, end);
        if (!step.empty() && step.back() != '/') {
            const peer::value_reply<peer::rfs_stat_record> there = context.client.stat(step);
            if (there.ok() && !S_ISDIR(there.value.mode)) {
                return fail("mkdir", step, "exists and is no directory");
            }
            if (!there.ok()) {
                const peer::status_reply made = context.client.mkdir(step);
                if (!made.ok()) {
                    return fail_request(context, "mkdir", step, RFS_CMD_MKDIR, made.status);
                }
            }
        }
        if (end == std::string::npos) {
            return true;
        }
    }
}

bool cmd_mkdir(tool_context& context, const command_words& words) {
    const command_args args(words, {{'p', nullptr, false}}, 1, -1);
    bool ok = true;
    for (const std::string& arg : args.operands()) {
        const std::string path = absolute_remote(context, "mkdir", arg);
        if (args.has('p')) {
            ok = make_with_parents(context, path) && ok;
            continue;
        }
        const peer::status_reply made = context.client.mkdir(path);
        if (!made.ok()) {
            ok = fail_request(context, "mkdir", path, RFS_CMD_MKDIR, made.status);
        }
    }
    return ok;
}

bool cmd_rmdir(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 1, -1);
    for (const std::string& arg : args.operands()) {
        fail("rmdir", absolute_remote(context, "rmdir", arg),
             "the protocol cannot delete a directory: its remove empties one and keeps it (rm -r "
             "does that); nothing was sent");
    }
    return false;
}

} // namespace peer_tool
