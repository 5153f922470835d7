// SPDX-License-Identifier: MIT
// get and put: one file, several, or whole trees (-r), with one progress bar
// for all of it and an honest count at the end.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "peer/hex.h"
#include "peer/tool/command_set.h"
#include "peer/tool/command_support.h"
#include "peer/tool/interrupt.h"
#include "peer/tool/progress_bar.h"
#include "peer/tool/text_format.h"
#include "peer/tool/tree_guard.h"
#include "protocol/protocol.h"

namespace peer_tool {
namespace {

using clock_type = std::chrono::steady_clock;

// Levels below the top of a tree, for put -r and get -r alike (and
// TREE_ENTRY_LIMIT the most entries a get -r plans): as many as a path the
// service takes can hold, each level "/" and a name of one byte at least.
// Every path is checked against the limit too, so a tree the one direction
// carries, the other carries back.
constexpr size_t TREE_DEPTH_LIMIT = RFS_PATH_ARG_MAX / 2;

struct planned_file {
    std::string from;
    std::string to;
    uint64_t size = 0;
    // For a get: the local path as the user wrote it, under which `to` must
    // lie (escapes_target): every step the tool adds to it is walked without
    // following a link, whoever picked its name.
    std::string tree_top = {};
    // For a get: the remote stat the plan asked, so the get asks no more,
    // and whose times and mode get -p keeps.
    std::optional<peer::rfs_stat_record> remote = {};
    // Named by the command line (or matched by its glob), not found in a tree.
    bool named = false;
};

struct planned_dir {
    std::string path;
    std::string tree_top;                             // as for planned_file
    std::optional<peer::rfs_stat_record> remote = {}; // as for planned_file
};

// Everything one get or put will do, worked out before the first byte moves,
// so the progress bar knows the whole size.
struct transfer_plan {
    std::vector<planned_dir> dirs; // to make at the destination, parents first
    std::vector<planned_file> files;
    size_t skipped = 0; // neither regular files nor directories
    bool ok = true;     // every source could be planned
    // A get -r that ended its walk early (Ctrl-C, a bound) copies nothing.
    bool abandoned = false;
    size_t entries_left = TREE_ENTRY_LIMIT;
    std::string tree_source; // the remote top of the tree being planned
    // The status of the remote directory plan_remote_tree is about to list.
    std::optional<peer::rfs_stat_record> dir_status;
};

std::string local_join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + (dir.back() == '/' ? "" : "/") + name;
}

std::string checked_remote(const std::string& operation, const std::string& path) {
    if (path.size() > RFS_PATH_ARG_MAX) {
        fail_now(operation, path,
                 "the path has " + std::to_string(path.size()) +
                     " bytes, the service takes at most " + std::to_string(RFS_PATH_ARG_MAX));
    }
    return path;
}

void say_skipped(const char* operation, const std::string& path, const char* what) {
    printf("%s: skipped %s (%s)\n", operation, peer::escape_text(path).c_str(), what);
}

void skip(transfer_plan& plan, const char* operation, const std::string& path, const char* what) {
    ++plan.skipped;
    say_skipped(operation, path, what);
}

// A source or entry the plan leaves out after its failure line: the summary
// counts it as skipped, and the command fails at the end.
void leave_out(transfer_plan& plan, bool /*failure line printed*/) {
    ++plan.skipped;
    plan.ok = false;
}

// ---- put ------------------------------------------------------------------

void plan_local_tree(transfer_plan& plan, const std::string& dir, const std::string& remote,
                     size_t depth = 0) {
    if (depth > TREE_DEPTH_LIMIT) {
        fail_now("put", dir,
                 "the tree is more than " + std::to_string(TREE_DEPTH_LIMIT) +
                     " levels deep, more than a path the service takes can hold");
    }
    plan.dirs.push_back({checked_remote("put", remote), ""});
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr) {
        leave_out(plan,
                  fail("put", dir, std::string("cannot read the directory: ") + strerror(errno)));
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(stream);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = local_join(dir, name);
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            leave_out(plan, fail("put", path, strerror(errno)));
        } else if (S_ISDIR(info.st_mode)) {
            plan_local_tree(plan, path, join_remote(remote, name), depth + 1);
        } else if (S_ISREG(info.st_mode)) {
            plan.files.push_back({path, checked_remote("put", join_remote(remote, name)),
                                  static_cast<uint64_t>(info.st_size)});
        } else {
            skip(plan, "put", path, "not a regular file");
        }
    }
}

// Why a put that moved nothing could not create remote_path, when its
// parent is the cause (the service answers a failed open with descriptor -1
// alone): one stat of the parent tells. "" when the parent is a directory.
std::string missing_remote_parent(tool_context& context, const std::string& remote_path) {
    const std::string parent = dir_name(remote_path);
    const peer::value_reply<peer::rfs_stat_record> there = context.client.stat(parent);
    if (!there.ok()) {
        // A card that is out, say, is no missing directory: the daemon's
        // reason then, where it gave one.
        const std::string reason = request_reason(context, RFS_CMD_STAT, there.status);
        if (reason.compare(0, 9, "not found") != 0) {
            return "the remote directory " + parent + " cannot be used: " + reason;
        }
        return "the remote directory " + parent +
               " does not exist (a put makes no parents: mkdir -p it first, or put -r a tree)";
    }
    if (!S_ISDIR(there.value.mode)) {
        return parent + " on the board is no directory";
    }
    return "";
}

// A remote directory the tree needs; one that is there already will do.
bool make_remote_dir(tool_context& context, const std::string& path) {
    const peer::status_reply made = context.client.mkdir(path);
    if (made.ok()) {
        return true;
    }
    const std::string reason = request_reason(context, RFS_CMD_MKDIR, made.status);
    const peer::value_reply<peer::rfs_stat_record> there = context.client.stat(path);
    return (there.ok() && S_ISDIR(there.value.mode)) || fail("put", path, reason);
}

// ---- get ------------------------------------------------------------------

// A get -r whose walk cannot go on copies nothing of what it planned.
void abandon(transfer_plan& plan, const std::string& subject, const std::string& why) {
    plan.abandoned = true;
    plan.ok = fail("get", subject, why + "; nothing was copied");
}

// Plans the tree below dir into local, which lies `depth` levels below top.
// Names the board lists are refused unless each is one step; a directory is
// planned only once its listing succeeded.
void plan_remote_tree(tool_context& context, transfer_plan& plan, const std::string& dir,
                      const std::string& local, const std::string& top, size_t depth) {
    if (depth > TREE_DEPTH_LIMIT) {
        abandon(plan, plan.tree_source,
                "the tree is more than " + std::to_string(TREE_DEPTH_LIMIT) +
                    " levels deep, more than a path the service takes can hold");
        return;
    }
    peer::walk_result walk = context.client.walk(dir, plan.entries_left, interrupt_pending);
    if (walk.end == peer::walk_end::stopped) {
        abandon(plan, dir, "interrupted while listing");
        return;
    }
    if (walk.end == peer::walk_end::too_many) {
        abandon(plan, plan.tree_source,
                "the tree has more than " + std::to_string(TREE_ENTRY_LIMIT) +
                    " entries (the most a get -r takes)");
        return;
    }
    if (walk.end != peer::walk_end::complete) {
        leave_out(plan, fail_request(context, "get", dir, RFS_CMD_LIST, RFS_STATUS_FAILED));
        return;
    }
    plan.entries_left -= walk.entries.size();
    plan.dirs.push_back({local, top, plan.dir_status});
    std::sort(walk.entries.begin(), walk.entries.end(),
              [](const peer::list_entry& a, const peer::list_entry& b) { return a.name < b.name; });
    for (const peer::list_entry& entry : walk.entries) {
        if (const std::string why = refused_name(entry.name); !why.empty()) {
            leave_out(plan, fail("get", dir,
                                 "refused the listed name \"" + entry.name + "\" (" + why +
                                     "); nothing was written for it"));
            continue;
        }
        if (interrupt_pending()) {
            abandon(plan, dir, "interrupted while listing");
            return;
        }
        const std::string path = checked_remote("get", join_remote(dir, entry.name));
        // A listing entry carries no type: stat tells directories from files.
        const peer::value_reply<peer::rfs_stat_record> info = context.client.stat(path);
        if (!info.ok()) {
            leave_out(plan, fail_request(context, "get", path, RFS_CMD_STAT, info.status));
        } else if (S_ISDIR(info.value.mode)) {
            plan.dir_status = info.value;
            plan_remote_tree(context, plan, path, local_join(local, entry.name), top, depth + 1);
            if (plan.abandoned) {
                return;
            }
        } else if (S_ISREG(info.value.mode)) {
            plan.files.push_back(
                {path, local_join(local, entry.name), info.value.size, top, info.value});
        } else {
            skip(plan, "get", path, "not a regular file");
        }
    }
}

// A get refused before its first byte says that the local side was spared.
std::string local_untouched(const std::string& target) {
    return target + (access(target.c_str(), F_OK) == 0 ? " is unchanged" : " was not created");
}

bool make_local_dir(const std::string& path, const std::string& tree_top) {
    if (const std::string why = escapes_target(tree_top, path, true); !why.empty()) {
        return fail("get", path, "refused: " + why);
    }
    if (mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && local_is_directory(path))) {
        return true;
    }
    return fail("get", path, std::string("cannot make the directory: ") + strerror(errno));
}

// get -p: the remote file's times and permission bits on the local copy.
// Set-id and sticky bits are the board's word alone and are not kept. The
// path is opened without following a link, so a link put in its place since
// the copy was made is refused, not followed.
bool keep_remote_status(const std::string& path, const peer::rfs_stat_record& remote,
                        bool directory) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                                            (directory ? O_DIRECTORY : 0));
    std::string why;
    struct stat info {};
    if (fd < 0) {
        why = strerror(errno);
    } else if (fstat(fd, &info) != 0 ||
               (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))) {
        why = directory ? "it is no directory" : "it is no regular file";
    } else {
        const timespec times[2] = {{static_cast<time_t>(remote.atime), 0},
                                   {static_cast<time_t>(remote.mtime), 0}};
        if (fchmod(fd, static_cast<mode_t>(remote.mode & 0777u)) != 0 || futimens(fd, times) != 0) {
            why = strerror(errno);
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return why.empty() || fail("get", path, "copied, but its times and mode were not kept: " + why);
}

// ---- both -----------------------------------------------------------------

// "failed after N bytes: why; what the destination holds now".
bool transfer_failed(const char* operation, const std::string& path,
                     const peer::transfer_result& result, const std::string& so_far = "") {
    std::string reason = result.interrupted ? "interrupted" : "failed";
    if (result.transferred > 0 || result.start > 0) {
        reason += " after " + std::to_string(result.start + result.transferred) + " bytes";
        if (result.interrupted && result.total > 0) {
            reason += " of " + std::to_string(result.total);
        }
    }
    if (!result.interrupted) {
        reason += ": " + result.failure;
    }
    if (!result.left.empty()) {
        reason += "; " + result.left;
    }
    return fail(operation, path, reason + so_far);
}

// How a failed put of remote_path can be continued: by a put -a, unless
// what it left ends with this run.
std::string put_resume_hint(const tool_context& context, const std::string& remote_path) {
    if (!context.session_ends_with_run) {
        return "put -a continues it";
    }
    if (!context.root_kept) {
        return "this run's root is thrown away when it ends; --root DIR keeps one for put -a";
    }
    if (remote_path.compare(0, strlen(RFS_SD_ROOT_PREFIX), RFS_SD_ROOT_PREFIX) == 0) {
        return "the card is a tmpfs of this run, gone when it ends";
    }
    return "put -a continues it";
}

// What differs between the two directions.
struct direction {
    const char* operation; // "put"
    const char* verb;      // "pushed"
    peer::transfer_result (*move)(peer::client&, const std::string&, const std::string&,
                                  const peer::transfer_options&);
    bool (*make_dir)(tool_context&, const planned_dir&);
    bool remote_is_destination; // failures name the remote path
};

// Runs a plan: directories first, then every file, one bar for the whole.
// Stops at the first failure or Ctrl-C and says how far it got.
bool run_plan(tool_context& context, const transfer_plan& plan, bool tree, bool resume,
              const direction& way, bool keep_status = false) {
    const char* const verb = way.verb;
    bool ok = plan.ok;
    for (const planned_dir& dir : plan.dirs) {
        if (!way.make_dir(context, dir)) {
            return false;
        }
    }
    uint64_t total = 0;
    for (const planned_file& file : plan.files) {
        total += file.size;
    }
    const auto started = clock_type::now();
    uint64_t bytes_before = 0;
    uint64_t moved = 0;
    size_t done = 0;
    size_t skipped = plan.skipped;
    bool status_kept = true; // every get -p kept what it was asked to
    progress_bar bar("", context.progress_bars);
    for (const planned_file& file : plan.files) {
        peer::transfer_options options;
        options.resume = resume;
        options.interrupted = interrupt_pending;
        options.partial_copy = set_partial_copy;
        options.put_resume_hint = put_resume_hint(context, file.to);
        options.remote_stat = file.remote;
        const std::string name = peer::escape_text(base_name(file.from));
        bar.set_label(tree ? name + " (" + std::to_string(done + 1) + "/" +
                                 std::to_string(plan.files.size()) + ")"
                           : name);
        options.progress = [&](const peer::transfer_progress& p) {
            if (!tree) {
                bar.update(p);
                return;
            }
            bar.update(peer::transfer_progress{bytes_before + p.done,
                                               std::max(total, bytes_before + p.done), 0});
        };
        if (!way.remote_is_destination) {
            if (const std::string why = escapes_target(file.tree_top, file.to, false);
                !why.empty()) {
                bar.finish();
                return fail(way.operation, file.to,
                            "refused: " + why + "; " +
                                (tree ? std::to_string(done) + " of " +
                                            std::to_string(plan.files.size()) + " files " + verb +
                                            " before it"
                                      : std::string("nothing was written")));
            }
        }
        const peer::transfer_result result = way.move(context.client, file.from, file.to, options);
        if (result.skipped) {
            // It turned into something else since the plan was made: in a
            // tree one entry left out, but a file the command was asked for
            // and copied none of is a failure.
            ++skipped;
            if (!tree) {
                bar.finish();
            }
            if (file.named) {
                ok = fail(way.operation, file.from, "is not a regular file");
            } else {
                say_skipped(way.operation, file.from, "not a regular file");
            }
            if (!tree) {
                return ok;
            }
            continue;
        }
        if (!result.ok) {
            bar.finish();
            peer::transfer_result told = result;
            if (way.remote_is_destination && !result.interrupted && result.start == 0 &&
                result.transferred == 0) {
                if (std::string why = missing_remote_parent(context, file.to); !why.empty()) {
                    told.failure = std::move(why);
                }
            }
            const std::string so_far = tree ? "; " + std::to_string(done) + " of " +
                                                  std::to_string(plan.files.size()) + " files " +
                                                  verb + " before it"
                                            : "";
            return transfer_failed(way.operation, way.remote_is_destination ? file.to : file.from,
                                   told, so_far);
        }
        if (keep_status && file.remote) {
            status_kept = keep_remote_status(file.to, *file.remote, false) && status_kept;
        }
        ++done;
        moved += result.transferred;
        bytes_before += std::max<uint64_t>(file.size, result.start + result.transferred);
        if (!tree) {
            bar.finish();
            printf("%s\n", transfer_summary(verb, result).c_str());
            return ok && status_kept;
        }
    }
    bar.finish();
    // A directory's times last: writing into it moved them. Deepest first, so
    // a mode without write permission comes after its children's.
    for (auto dir = plan.dirs.rbegin(); keep_status && dir != plan.dirs.rend(); ++dir) {
        if (!dir->remote) {
            continue;
        }
        if (const std::string why = escapes_target(dir->tree_top, dir->path, true); !why.empty()) {
            status_kept = fail(way.operation, dir->path, "refused: " + why);
            continue;
        }
        status_kept = keep_remote_status(dir->path, *dir->remote, true) && status_kept;
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    printf("%s\n", tree_summary(verb, done, skipped, moved, seconds).c_str());
    return ok && status_kept;
}

bool make_remote_dir_step(tool_context& context, const planned_dir& dir) {
    return make_remote_dir(context, dir.path);
}

bool make_local_dir_step(tool_context&, const planned_dir& dir) {
    return make_local_dir(dir.path, dir.tree_top);
}

peer::transfer_result put_one(peer::client& client, const std::string& from, const std::string& to,
                              const peer::transfer_options& options) {
    return peer::put_file(client, from, to, options);
}

peer::transfer_result get_one(peer::client& client, const std::string& from, const std::string& to,
                              const peer::transfer_options& options) {
    return peer::get_file(client, from, to, options);
}

// put and get take the same options: -a resume, -r (sftp's -R) a tree, -p
// the times and mode (which only a get can keep).
const std::vector<option_def> TRANSFER_OPTIONS = {
    {'a', nullptr, false}, {'r', nullptr, false}, {'R', nullptr, false}, {'p', nullptr, false}};

const direction PUT = {"put", "pushed", put_one, make_remote_dir_step, true};
const direction GET = {"get", "pulled", get_one, make_local_dir_step, false};

} // namespace

bool cmd_put(tool_context& context, const command_words& words) {
    const command_args args(words, TRANSFER_OPTIONS, 1, -1);
    if (args.has('p')) {
        // sftp's put -p sets the remote times and mode; no request of the
        // protocol sets either, so nothing is sent rather than half of it.
        return fail("put", "-p",
                    "cannot keep times or mode on the board: the protocol has no request that "
                    "sets them (a put creates a file with the local permission bits; its times "
                    "are the board's); nothing was sent");
    }
    const bool recursive = args.has('r') || args.has('R');
    const bool destination_given = args.count() >= 2;
    // Local globs are the tool's to expand, as remote ones are; every
    // pattern must match before anything moves.
    std::vector<std::string> sources;
    for (auto operand = args.operands().begin();
         operand != args.operands().end() - (destination_given ? 1 : 0); ++operand) {
        const std::string pattern = context.local.resolve(*operand);
        const std::vector<std::string> matches = local_matches(pattern);
        if (matches.empty()) {
            fail_now("put", pattern, "no match");
        }
        sources.insert(sources.end(), matches.begin(), matches.end());
    }
    const std::string destination = destination_given
                                        ? absolute_remote(context, "put", args.operands().back())
                                        : context.remote_cwd;
    bool into_directory = !destination_given || destination.back() == '/';
    if (!into_directory) {
        const peer::value_reply<peer::rfs_stat_record> target = context.client.stat(destination);
        into_directory = target.ok() && S_ISDIR(target.value.mode);
    }
    if (sources.size() > 1 && !into_directory) {
        return fail("put", destination, "is no remote directory, and several sources go into one");
    }
    transfer_plan plan;
    for (const std::string& local : sources) {
        const std::string target =
            into_directory ? checked_remote("put", join_remote(destination, base_name(local)))
                           : destination;
        struct stat info {};
        if (::stat(local.c_str(), &info) != 0) {
            leave_out(plan, fail("put", local, std::string("cannot open: ") + strerror(errno)));
        } else if (S_ISDIR(info.st_mode)) {
            if (!recursive) {
                leave_out(plan, fail("put", local, "is a directory (put -r copies a tree)"));
            } else {
                plan_local_tree(plan, local, target);
            }
        } else if (S_ISREG(info.st_mode)) {
            plan.files.push_back(
                {local, target, static_cast<uint64_t>(info.st_size), "", std::nullopt, true});
        } else {
            leave_out(plan, fail("put", local, "is not a regular file"));
        }
    }
    const bool tree = recursive || sources.size() > 1;
    if (!plan.ok && plan.files.empty() && plan.dirs.empty()) {
        return false;
    }
    return run_plan(context, plan, tree, args.has('a'), PUT);
}

bool cmd_get(tool_context& context, const command_words& words) {
    const command_args args(words, TRANSFER_OPTIONS, 1, -1);
    const bool recursive = args.has('r') || args.has('R');
    const bool destination_given = args.count() >= 2;
    const command_words patterns(args.operands().begin(),
                                 args.operands().end() - (destination_given ? 1 : 0));
    const std::vector<std::string> sources = remote_operands(context, "get", patterns);
    const std::string destination =
        context.local.resolve(destination_given ? args.operands().back() : ".");
    const bool into_directory = !destination_given || local_is_directory(destination);
    if (sources.size() > 1 && !into_directory) {
        return fail("get", destination, "is no local directory, and several sources go into one");
    }
    // The one rule for every local path a get makes: LOCAL is the user's
    // and may be a link; what the tool adds below it (a source's name, the
    // board's listed names) is never followed through one.
    const std::string top = into_directory && destination == "." ? "" : destination;
    transfer_plan plan;
    for (const std::string& source : sources) {
        const std::string target = into_directory ? local_join(top, base_name(source)) : top;
        const peer::value_reply<peer::rfs_stat_record> info = context.client.stat(source);
        if (!info.ok()) {
            leave_out(plan, fail("get", source,
                                 request_reason(context, RFS_CMD_STAT, info.status) + "; " +
                                     local_untouched(target)));
        } else if (S_ISDIR(info.value.mode)) {
            if (!recursive) {
                leave_out(plan, fail("get", source,
                                     "is a directory (get -r copies a tree); " +
                                         local_untouched(target)));
            } else {
                plan.tree_source = source;
                plan.dir_status = info.value;
                plan_remote_tree(context, plan, source, target, top, 0);
                if (plan.abandoned) {
                    return false;
                }
            }
        } else if (S_ISREG(info.value.mode)) {
            plan.files.push_back({source, target, info.value.size, top, info.value, true});
        } else {
            leave_out(plan,
                      fail("get", source, "is not a regular file; " + local_untouched(target)));
        }
    }
    const bool tree = recursive || sources.size() > 1;
    if (!plan.ok && plan.files.empty() && plan.dirs.empty()) {
        return false;
    }
    return run_plan(context, plan, tree, args.has('a'), GET, args.has('p'));
}

bool cmd_reget(tool_context& context, const command_words& words) {
    command_words resumed = words;
    resumed.insert(resumed.begin() + 1, "-a");
    return cmd_get(context, resumed);
}

bool cmd_reput(tool_context& context, const command_words& words) {
    command_words resumed = words;
    resumed.insert(resumed.begin() + 1, "-a");
    return cmd_put(context, resumed);
}

// adb's push and pull copy trees without being asked; pull -a is adb's
// "keep the times and mode" (get -p), not a resume.
bool cmd_push(tool_context& context, const command_words& words) {
    const command_args args(words, {}, 2, -1);
    command_words put = {"put", "-r", "--"};
    put.insert(put.end(), args.operands().begin(), args.operands().end());
    return cmd_put(context, put);
}

bool cmd_pull(tool_context& context, const command_words& words) {
    const command_args args(words, {{'a', nullptr, false}}, 1, -1);
    command_words get = {"get", "-r"};
    if (args.has('a')) {
        get.emplace_back("-p");
    }
    get.emplace_back("--");
    get.insert(get.end(), args.operands().begin(), args.operands().end());
    return cmd_get(context, get);
}

} // namespace peer_tool
