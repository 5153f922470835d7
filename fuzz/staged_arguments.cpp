// SPDX-License-Identifier: MIT
#include "fuzz/staged_arguments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_root.h"

namespace fuzz {
namespace {

// Rewrites a libFuzzer command line so that the paths it names lead into tmpfs mounts prepared
// here, and returns a record of those mounts. stage_arguments hands each path argument to a stager
// method, which copies host content in, notes in result where output belongs on the host, and
// returns the path to use inside. Those paths depend on the order in which mounts are made. Inputs
// become read-only at the end, so all staging must come before that. Failures end the process.
[[noreturn]] void staging_failure(const std::string& what) {
    fprintf(stderr, "fuzz root: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

// Gives "a" for "a/b", "." for a bare name and "/" for "/b", so the result can always be opened as
// a directory.
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A path that ends in a slash gives an empty name.
std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Collects everything staged in result. It has no destructor: the descriptors in result stay open
// for whoever receives it.
class stager {
  public:
    staging result;

    // The inputs mount comes first, so it is HARNESS_DESCRIPTOR_BASE inside.
    // It is read-only once staged: an input that removes or truncates through
    // its /proc/self/fd link cannot take a replay's next input away.
    stager() {
        result.inputs_fd = new_mount();
        // A second mount for files that are written during the run, such as the merge control
        // file, because the inputs mount is made read-only.
        result.plumbing_fd = new_mount();
        // The four parents must exist before names such as seeds/0 can be created below them.
        mkdir_staged("corpus");
        mkdir_staged("files");
        mkdir_staged("seeds");
        mkdir_staged("merge");
    }

    // A fresh detached tmpfs, kept by the inside at its place in `kept`.
    int new_mount() {
        // The tmpfs is configured and created through this context, then turned into a mount that
        // is attached to no directory. It can be reached through its descriptor alone.
        const int context = fsopen("tmpfs", FSOPEN_CLOEXEC);
        if (context < 0 || fsconfig(context, FSCONFIG_SET_STRING, "mode", "0755", 0) != 0 ||
            fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
            staging_failure("make a tmpfs for the staging area");
        }
        const int mounted = fsmount(context, FSMOUNT_CLOEXEC,
                                    MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
        if (mounted < 0) {
            staging_failure("mount the staging area's tmpfs");
        }
        close(context);
        // The place in this list, not the number the descriptor has now, decides its number
        // inside, so entries must never be reordered or removed.
        result.kept.push_back(move_to_harness_range(mounted));
        return result.kept.back();
    }

    // The path of staged descriptor fd as the inside sees it.
    std::string inside(int fd, const std::string& below = "") const {
        size_t index = 0;
        // fd must be an entry of kept; the search has no other end. The entry at index 2 becomes
        // /proc/self/fd/ followed by HARNESS_DESCRIPTOR_BASE + 2.
        while (result.kept[index] != fd) {
            ++index;
        }
        const std::string path =
            "/proc/self/fd/" + std::to_string(HARNESS_DESCRIPTOR_BASE + static_cast<int>(index));
        return below.empty() ? path : path + "/" + below;
    }

    void mkdir_staged(const std::string& name) {
        if (mkdirat(result.inputs_fd, name.c_str(), 0755) != 0) {
            staging_failure("make " + name + " in the staging area");
        }
    }

    // Host paths are opened here only, never by the inside.
    static int open_host_dir(const std::string& path) {
        // The caller owns the descriptor: it is either kept in result for the way back to the host
        // or closed once the copy is done.
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            staging_failure("open the directory " + path);
        }
        return fd;
    }

    // Copies a regular file; anything else (a link, a FIFO) is left behind.
    static void copy_file(int from_dir, const char* from, int to_dir, const std::string& to,
                          const std::string& shown) {
        // O_NONBLOCK keeps the open from waiting for a writer on a FIFO. The type is checked
        // afterwards on the open descriptor, so it is the type of the very file that is read.
        const int in = openat(from_dir, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (in < 0 || fstat(in, &st) != 0) {
            staging_failure("read " + shown);
        }
        if (!S_ISREG(st.st_mode)) {
            close(in);
            return;
        }
        // O_EXCL makes a name that is already staged an error instead of overwriting it, so each
        // staged name can be used once.
        const int out = openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out < 0) {
            staging_failure("stage " + shown);
        }
        char chunk[65536];
        for (ssize_t got; (got = read(in, chunk, sizeof chunk)) != 0;) {
            // The test for a failed read comes first, so a negative count is never converted to a
            // size. A short write is treated as a failure as well.
            if (got < 0 || write(out, chunk, static_cast<size_t>(got)) != got) {
                staging_failure("copy " + shown + " into the staging area");
            }
        }
        close(in);
        close(out);
    }

    // Copies the files and directories of a tree (libFuzzer reads corpora
    // recursively); links are not followed.
    static void copy_tree(int from_dir, int to_dir, const std::string& shown,
                          std::set<std::string>* names = nullptr) {
        // Opens the directory afresh because closedir will close the descriptor it is given, while
        // from_dir is still needed for the entries and belongs to the caller.
        const int listing = openat(from_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* stream = listing < 0 ? nullptr : fdopendir(listing);
        if (stream == nullptr) {
            staging_failure("list " + shown);
        }
        while (const dirent* entry = readdir(stream)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            struct stat st {};
            // Looks at the entry itself and not at what a link points to, so a link matches
            // neither branch below and is skipped.
            if (fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                staging_failure("stat " + shown + "/" + name);
            }
            // Records every entry except the two dot names, even one that is then skipped. The
            // recursive call passes no set, so just the top level is listed.
            if (names != nullptr) {
                names->insert(name);
            }
            if (S_ISREG(st.st_mode)) {
                copy_file(from_dir, name.c_str(), to_dir, name, shown + "/" + name);
            } else if (S_ISDIR(st.st_mode)) {
                const int sub_from =
                    openat(from_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub_from < 0 || mkdirat(to_dir, name.c_str(), 0755) != 0) {
                    staging_failure("stage " + shown + "/" + name);
                }
                // O_PATH is enough here: the descriptor serves only as the base for creating
                // entries beneath it.
                const int sub_to = openat(to_dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                copy_tree(sub_from, sub_to, shown + "/" + name);
                close(sub_from);
                close(sub_to);
            }
        }
        closedir(stream);
    }

    std::string stage_input_file(const std::string& path, const std::string& staged_name) {
        // A relative path is resolved against the current directory, so this has to run while that
        // is still the one the fuzzer was started in.
        copy_file(AT_FDCWD, path.c_str(), result.inputs_fd, staged_name, path);
        return inside(result.inputs_fd, staged_name);
    }

    void seal_inputs() {
        // Applies to the mount as a whole: from here on, creating or writing anything through it
        // fails, including further staging.
        mount_attr read_only{};
        read_only.attr_set = MOUNT_ATTR_RDONLY;
        if (mount_setattr(result.inputs_fd, "", AT_EMPTY_PATH, &read_only, sizeof read_only) != 0) {
            staging_failure("make the staged inputs read-only");
        }
    }

    void announce(const std::string& inside_path, const std::string& host_path) {
        char real[PATH_MAX];
        // The full path is for the message alone; if it cannot be resolved, the path is shown as
        // it was given.
        const char* shown = realpath(host_path.c_str(), real) != nullptr ? real : host_path.c_str();
        fprintf(stderr, "fuzz root: %s stages %s\n", inside_path.c_str(), shown);
    }

    // The first corpus directory is where libFuzzer writes new inputs: a mount
    // of its own, so no input can remove the directory itself.
    std::string stage_corpus(const std::string& path, bool first) {
        const int host = open_host_dir(path);
        std::string staged;
        if (first) {
            const int mount_fd = new_mount();
            // The entry is stored before the copy so that copy_tree can fill its copied_in set in
            // place. The pointer stays valid because nothing is added to dirs while the copy runs.
            // The host descriptor stays open in the entry.
            result.dirs.push_back({mount_fd, host, path, staged_dir::corpus, "", {}});
            copy_tree(host, mount_fd, path, &result.dirs.back().copied_in);
            staged = inside(mount_fd);
        } else {
            // Later corpora are only read, so they go under the inputs mount and their host
            // directory is closed again. Numbers start at 0 here, which makes corpus/0 the first
            // corpus staged this way.
            const std::string name = "corpus/" + std::to_string(corpora++);
            mkdir_staged(name);
            const int to = openat(result.inputs_fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            copy_tree(host, to, path);
            close(to);
            close(host);
            staged = inside(result.inputs_fd, name);
        }
        announce(staged, path);
        return staged;
    }

    std::string stage_positional(const std::string& path, bool output_corpus) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            staging_failure("input or corpus " + path);
        }
        if (S_ISDIR(st.st_mode)) {
            return stage_corpus(path, output_corpus);
        }
        // One argument that is not a directory is enough to set this for the whole run.
        result.replaying = true;
        // A numbered directory for each file keeps its own name without clashes: a/x and b/x
        // become files/0/x and files/1/x.
        const std::string dir = "files/" + std::to_string(files++);
        mkdir_staged(dir);
        const std::string staged = stage_input_file(path, dir + "/" + name_of(path));
        announce(staged, path);
        return staged;
    }

    // -artifact_prefix is "dir/" or "dir/name-": the directory is a mount of
    // its own, written by libFuzzer, copied out by name.
    std::string stage_artifact_prefix(const std::string& prefix) {
        const size_t slash = prefix.rfind('/');
        // "out/crash-" splits into "out/" and "crash-", while "crash-" alone means the current
        // directory with that name prefix.
        const std::string dir = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
        const int mount_fd = new_mount();
        result.dirs.push_back({mount_fd, open_host_dir(dir), dir, staged_dir::artifacts, name, {}});
        // The slash is added even when name is empty, because libFuzzer appends its file names
        // directly to the prefix.
        const std::string staged = inside(mount_fd) + "/" + name;
        announce(staged, dir);
        return staged;
    }

    std::string stage_features_dir(const std::string& dir) {
        const int mount_fd = new_mount();
        // Nothing is copied in: the mount starts empty, and the host directory is opened now, so
        // it must already exist.
        result.dirs.push_back({mount_fd, open_host_dir(dir), dir, staged_dir::features, "", {}});
        return inside(mount_fd);
    }

    std::string stage_output_file(const std::string& path, const std::string& staged_name) {
        // Creates no file; it only notes where the output belongs. The host directory is opened at
        // once, so a missing one ends the run before any fuzzing.
        staged_file file;
        file.staged_name = staged_name;
        file.host_dir_fd = open_host_dir(directory_of(path));
        file.host_name = name_of(path);
        file.host_path = path;
        result.files.push_back(file);
        return inside(result.plumbing_fd, staged_name);
    }

    // -seed_inputs: a comma-separated list of files, or "@" and a file holding
    // such a list (how -fork hands a job its inputs). Inside, always a list.
    std::string stage_seed_inputs(const std::string& value) {
        std::string list = value;
        if (!value.empty() && value[0] == '@') {
            list = read_whole(value.substr(1), "the seed input list");
        }
        std::string staged;
        for (size_t from = 0; from < list.size();) {
            // Without another separator the search yields npos, which min turns into the end of
            // the list.
            const size_t end = std::min(list.find_first_of(",\n", from), list.size());
            // Empty items are skipped without using up a number: "a,,b" stages a as seeds/0 and b
            // as seeds/1. The order of the list is kept.
            if (end > from) {
                const std::string name = "seeds/" + std::to_string(seeds++);
                staged += (staged.empty() ? "" : ",") +
                          stage_input_file(list.substr(from, end - from), name);
            }
            from = end + 1;
        }
        return staged;
    }

    static std::string read_whole(const std::string& path, const std::string& what) {
        FILE* file = fopen(path.c_str(), "re");
        if (file == nullptr) {
            staging_failure("read " + what + " " + path);
        }
        std::string text;
        char chunk[4096];
        for (size_t got; (got = fread(chunk, 1, sizeof chunk, file)) > 0;) {
            text.append(chunk, got);
        }
        fclose(file);
        return text;
    }

    // A merge's control file: two counts, the inputs' paths one a line, then
    // what earlier attempts appended. The staged copy names staged copies of
    // the inputs; the inside appends to it, and only what it appends goes back.
    std::string stage_merge_control_file(const std::string& path) {
        const std::string staged_name = "merge-control";
        const std::string staged = stage_output_file(path, staged_name);
        // The reference stays valid because the calls below add nothing to files.
        staged_file& file = result.files.back();
        file.append = true;
        // With no file on the host there is nothing to rewrite. The path is returned all the same,
        // and the file can be created there during the run.
        file.host_existed = access(path.c_str(), F_OK) == 0;
        if (!file.host_existed) {
            return staged;
        }
        const std::string text = read_whole(path, "the merge control file");
        size_t at = 0;
        // Steps at past the newline and returns false once the text is used up. A last line
        // without a newline still counts, and leaves at one beyond the end of the text.
        auto next_line = [&](std::string& line) {
            if (at >= text.size()) {
                return false;
            }
            const size_t end = std::min(text.find('\n', at), text.size());
            line = text.substr(at, end - at);
            at = end + 1;
            return true;
        };
        std::string count_line;
        std::string first_line;
        if (!next_line(count_line) || !next_line(first_line)) {
            // staging_failure prints errno, which no failed call has set in this case.
            errno = EINVAL;
            staging_failure("parse the merge control file " + path);
        }
        std::string header = count_line + "\n" + first_line + "\n";
        // Text that is not a number gives 0, and then no line is taken as a path.
        const unsigned long count = strtoul(count_line.c_str(), nullptr, 10);
        std::string listed;
        // A file that starts "2", "0", "/x/a", "/x/b" keeps its first two lines, and the paths are
        // replaced by merge/0 and merge/1 as seen from inside. The loop also stops if the text has
        // fewer lines than the count says.
        for (unsigned long i = 0; i < count && next_line(listed); ++i) {
            header += stage_input_file(listed, "merge/" + std::to_string(i)) + "\n";
        }
        // at can be one beyond the end after a last line without a newline, and substr throws for
        // such a position.
        header += text.substr(std::min(at, text.size()));
        const int out = openat(result.plumbing_fd, staged_name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out < 0 ||
            write(out, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
            staging_failure("stage the merge control file " + path);
        }
        close(out);
        // Kept word for word, so that what is appended during the run can be told apart from what
        // was staged.
        file.staged_header = header;
        return staged;
    }

    std::string stage_stop_file(const std::string& path) {
        // Only the host directory and the name are noted here; no file is created on either side.
        result.stop_host_dir_fd = open_host_dir(directory_of(path));
        result.stop_host_name = name_of(path);
        return inside(result.plumbing_fd, STAGED_STOP_FILE);
    }

    std::string stage_data_flow_trace(const std::string& path) {
        // There is one fixed directory for this, so giving the flag twice fails at this step.
        mkdir_staged("data-flow-trace");
        const int host = open_host_dir(path);
        const int to =
            openat(result.inputs_fd, "data-flow-trace", O_PATH | O_DIRECTORY | O_CLOEXEC);
        copy_tree(host, to, path);
        close(host);
        close(to);
        return inside(result.inputs_fd, "data-flow-trace");
    }

  private:
    // The next free number for later corpora, positional files and seed inputs, each counted on
    // its own.
    int corpora = 0;
    int files = 0;
    int seeds = 0;
};

// Both live as long as the process because the caller's argv is made to point into them.
std::vector<std::string> rewritten_args;
std::vector<char*> rewritten_argv;

} // namespace

staging stage_arguments(int* argc, char*** argv) {
    stager stage;
    bool has_prefix = false;
    bool first_positional = true;
    rewritten_args.emplace_back((*argv)[0]);
    for (int i = 1; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        // Splits at the first equals sign: "-dict=a=b" gives the flag "-dict=" and the value
        // "a=b". Without one, the whole argument is the flag and the value is empty.
        const size_t equals = arg.find('=');
        const std::string flag = equals == std::string::npos ? arg : arg.substr(0, equals + 1);
        const std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
        if (arg.empty() || arg[0] != '-') {
            struct stat st {};
            // Only the very first positional argument can become the output corpus. If it is a
            // file, a directory after it is staged as a read-only corpus.
            const bool dir = stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            arg = stage.stage_positional(arg, first_positional && dir);
            first_positional = false;
        } else if (flag == "-artifact_prefix=") {
            has_prefix = true;
            arg = flag + stage.stage_artifact_prefix(value);
        } else if (flag == "-exact_artifact_path=") {
            arg = flag + stage.stage_output_file(value, "exact-artifact");
        } else if (flag == "-features_dir=") {
            arg = flag + stage.stage_features_dir(value);
        } else if (flag == "-merge_control_file=") {
            arg = flag + stage.stage_merge_control_file(value);
        } else if (flag == "-dict=") {
            arg = flag + stage.stage_input_file(value, "dict");
        } else if (flag == "-seed_inputs=") {
            arg = flag + stage.stage_seed_inputs(value);
        } else if (flag == "-stop_file=") {
            arg = flag + stage.stage_stop_file(value);
        } else if (flag == "-data_flow_trace=") {
            arg = flag + stage.stage_data_flow_trace(value);
        } else if (flag == "-mutation_graph_file=") {
            fprintf(stderr, "fuzz root: -mutation_graph_file is not staged; run without it\n");
            exit(1);
        }
        // Arguments that matched no branch are passed on as they came.
        rewritten_args.push_back(arg);
    }
    // libFuzzer's default is the working directory, which inside is the
    // service's: keep crash reproducers where the fuzzer was started.
    if (!has_prefix) {
        rewritten_args.push_back("-artifact_prefix=" + stage.stage_artifact_prefix("./"));
    }
    // Runs after the default prefix as well, once nothing more will be staged.
    stage.seal_inputs();
    // Pointers are taken only when the list is complete, because adding a string can move the
    // earlier ones in memory.
    for (std::string& arg : rewritten_args) {
        rewritten_argv.push_back(arg.data());
    }
    // argv must end with a null pointer, which argc does not count.
    rewritten_argv.push_back(nullptr);
    *argc = static_cast<int>(rewritten_args.size());
    *argv = rewritten_argv.data();
    return stage.result;
}

} // namespace fuzz
