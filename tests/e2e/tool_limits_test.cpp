// SPDX-License-Identifier: MIT
// remotefs-peer at the protocol's edges: files whose size the protocol
// cannot carry, trees as deep as a path reaches, what a get costs in
// exchanges, trees the service cannot empty, and listings printed as the
// walk goes. Each runs the tool against the daemon in its throw-away root;
// fixtures are made in a host folder of the test that becomes that root.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "peer/client.h"
#include "peer/transfer.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/tool_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct tool_run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs remotefs-peer with args; standard output is a pipe, or a terminal
// (a pty whose master the test reads) when `terminal` is set.
tool_run run_tool(const std::vector<std::string>& args, bool terminal = false,
                  std::chrono::seconds limit = 180s) {
#ifndef REMOTEFS_PEER_TOOL
    (void)args;
    (void)terminal;
    (void)limit;
    throw std::runtime_error("remotefs-peer is not built (CLI11 or readline missing)");
#else
    int out_pipe[2], err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (terminal) {
        winsize size{};
        size.ws_col = 80;
        size.ws_row = 24;
        if (openpty(&out_pipe[0], &out_pipe[1], nullptr, nullptr, &size) != 0) {
            throw std::runtime_error("openpty failed");
        }
        fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(out_pipe[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A generous reply time-out: a sync() on a machine busy with disk work
    // can take seconds, and no case here waits for a time-out.
    std::vector<std::string> argv = {REMOTEFS_PEER_TOOL, "--daemon",
                                     e2e::daemon_options().daemon_path, "--timeout", "30000"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t child = e2e::start_program(argv[0], argv, input, out_pipe[1], err_pipe[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(input);
    e2e::tool_output output = e2e::collect_program(child, out_pipe[0], err_pipe[0], limit);
    if (output.timed_out) {
        ADD_FAILURE() << "remotefs-peer did not finish in time";
    }
    if (terminal) {
        // The terminal's line discipline writes "\r\n" for each "\n".
        output.out = std::regex_replace(output.out, std::regex("\r\n"), "\n");
    }
    return {output.status, output.out, output.err};
#endif
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A host folder of this test, removed at the end; as --root it is the
// daemon's "/".
struct local_folder {
    fs::path path;
    local_folder() {
        std::string pattern = (fs::temp_directory_path() / "tool-limits-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = pattern;
    }
    ~local_folder() { fs::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
    size_t entries() const {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(path), fs::directory_iterator()));
    }
};

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of `size` bytes that holds no blocks.
void make_sparse(const fs::path& path, uint64_t size) {
    write_file(path, "");
    fs::resize_file(path, size);
}

constexpr uint64_t GIB = uint64_t{1} << 30;

// The requests of a -v trace, by command name, in order.
std::vector<std::string> requests_of(const std::string& trace) {
    std::vector<std::string> names;
    const std::regex request("(^|\n)  > ([a-z ]+) request");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), request);
         it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[2].str());
    }
    return names;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : ", ") + word;
    }
    return text;
}

// Sizes travel as their low 32 bits and positions as signed 32-bit values:
// a file of 2 GiB or more cannot be carried. The tool says so before it
// opens anything, for get and put, plain or resumed, and offers no -a to
// continue what could never be continued; nothing is created on either side.
TEST(ToolLimits, FilesOfTwoGibibytesOrMoreAreRefusedBeforeAnyByteMoves) {
    local_folder root;
    local_folder local;
    const fs::path ufs = root.path / "cache" / "ufs";
    fs::create_directories(ufs);
    make_sparse(ufs / "two.bin", 2 * GIB);
    make_sparse(ufs / "three.bin", 3 * GIB);
    make_sparse(local.path / "three.bin", 3 * GIB);
    const struct {
        std::vector<std::string> command;
        std::string line;
    } cases[] = {
        {{"get", "/cache/ufs/two.bin", local.file("copy")},
         "get /cache/ufs/two.bin: failed: the protocol cannot carry /cache/ufs/two.bin: it has "
         "2147483648 bytes, and positions travel as signed 32-bit values (sizes as their low 32 "
         "bits), so 2 GiB or more never fit; " +
             local.file("copy") + " was not created\n"},
        {{"get", "-a", "/cache/ufs/three.bin", local.file("copy")},
         "get /cache/ufs/three.bin: failed: the protocol cannot carry /cache/ufs/three.bin: it "
         "has 3221225472 bytes, and positions travel as signed 32-bit values (sizes as their "
         "low 32 bits), so 2 GiB or more never fit; " +
             local.file("copy") + " was not created\n"},
        {{"put", local.file("three.bin"), "/cache/ufs/up.bin"},
         "put /cache/ufs/up.bin: failed: the protocol cannot carry " + local.file("three.bin") +
             ": it has 3221225472 bytes, and positions travel as signed 32-bit values (sizes as "
             "their low 32 bits), so 2 GiB or more never fit; nothing was sent\n"},
        {{"put", "-a", local.file("three.bin"), "/cache/ufs/up.bin"},
         "put /cache/ufs/up.bin: failed: the protocol cannot carry " + local.file("three.bin") +
             ": it has 3221225472 bytes, and positions travel as signed 32-bit values (sizes as "
             "their low 32 bits), so 2 GiB or more never fit; nothing was sent\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.command));
        std::vector<std::string> args = {"--root", root.path.string(), "-v"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        // A tool that sent the file would take minutes: the refusal takes none.
        const tool_run run = run_tool(args, false, 30s);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.line);
        // Nothing was opened on the board, so nothing was read or written.
        const std::vector<std::string> sent = requests_of(run.out);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "open"), 0) << joined(sent);
        EXPECT_FALSE(fs::exists(ufs / "up.bin"));
        EXPECT_EQ(local.entries(), 1u); // three.bin alone: no copy, no partial copy
    }
}

// A file of 4 GiB or more has a size whose low 32 bits may be small, and
// a sparse one has no blocks to tell: the read that brings more than that
// size says that this may be why.
TEST(ToolLimits, AFileOfFourGibibytesOrMoreIsNamedWhenItsReadsOutrunItsSize) {
    local_folder root;
    local_folder local;
    const fs::path ufs = root.path / "cache" / "ufs";
    fs::create_directories(ufs);
    make_sparse(ufs / "huge.bin", 4 * GIB + 2972);
    const tool_run run =
        run_tool({"--root", root.path.string(), "get", "/cache/ufs/huge.bin", local.file("copy")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "get /cache/ufs/huge.bin: failed after 2972 bytes: "
                                  "/cache/ufs/huge.bin sent more than the 2972 bytes its size "
                                  "says: it grew, it has 4 GiB or more (the protocol carries "
                                  "a size's low 32 bits alone), or the board lies; "))
        << run.err;
    EXPECT_EQ(local.entries(), 0u);
}

// A get of one file asks for each thing once: one stat (the command's own,
// which tells a file from a directory and gives the size), the open, the
// reads up to the size (and one more only when the last read came back
// full, to see the end), and the close. Two sync()s on the board: the stat
// and the open are path commands.
TEST(ToolLimits, AGetAsksEachThingOnce) {
    local_folder local;
    const struct {
        size_t size;
        std::vector<std::string> get;
    } cases[] = {
        {0, {"stat", "open", "read", "close"}},
        {100, {"stat", "open", "read", "close"}},
        {RFS_MAX_PACKET_DATA, {"stat", "open", "read", "read", "close"}},
        {3000, {"stat", "open", "read", "read", "read", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        write_file(local.path / "source", std::string(c.size, 'x'));
        const tool_run run = run_tool({"-v", "put", local.file("source"), "/cache/ufs/f", ";",
                                       "get", "/cache/ufs/f", local.file("back")});
        ASSERT_EQ(run.status, 0) << run.err;
        const size_t pushed = run.out.find("1 file pushed");
        ASSERT_NE(pushed, std::string::npos) << run.out;
        EXPECT_EQ(joined(requests_of(run.out.substr(pushed))), joined(c.get));
        EXPECT_EQ(read_file(local.path / "back"), std::string(c.size, 'x'));
    }
    // A tree: the walk's stat of each entry is the only one.
    fs::create_directories(local.path / "tree" / "sub");
    write_file(local.path / "tree" / "a", "aaa");
    write_file(local.path / "tree" / "sub" / "b", "bb");
    const tool_run tree = run_tool({"-v", "put", "-r", local.file("tree"), "/cache/ufs/", ";",
                                    "get", "-r", "/cache/ufs/tree", local.file("back-tree")});
    ASSERT_EQ(tree.status, 0) << tree.err;
    const std::string trace = tree.out.substr(tree.out.find("files pushed"));
    EXPECT_EQ(joined(requests_of(trace)), "stat, list, list, list, stat, stat, list, list, stat, "
                                          "open, read, close, open, read, close");
    EXPECT_EQ(read_file(local.path / "back-tree" / "sub" / "b"), "bb");
}

// A tree as deep as the service's paths reach goes up with put -r and comes
// back with get -r: one bound, the path's.
TEST(ToolLimits, ATreeAtThePathLimitGoesUpAndComesBack) {
    local_folder local;
    // "/cache/ufs/t" and 58 levels of "/d": 128 bytes, the longest path; the
    // file one level above the deepest directory, its path 128 bytes too.
    fs::path dir = local.path / "t";
    for (int level = 0; level < 58; ++level) {
        dir /= "d";
    }
    fs::create_directories(dir);
    write_file(dir.parent_path() / "f", "deep");
    const tool_run run = run_tool({"put", "-r", local.file("t"), "/cache/ufs/", ";", "get", "-r",
                                   "/cache/ufs/t", local.file("back")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "1 file pushed, 0 skipped, 4 bytes")) << run.out;
    EXPECT_TRUE(contains(run.out, "1 file pulled, 0 skipped, 4 bytes")) << run.out;
    const fs::path relative = fs::relative(dir, local.path / "t");
    EXPECT_TRUE(fs::is_directory(local.path / "back" / relative));
    EXPECT_EQ(read_file(local.path / "back" / relative.parent_path() / "f"), "deep");

    // One level more is a path the service does not take, either way.
    fs::create_directories(dir / "d");
    const tool_run deeper = run_tool({"put", "-r", local.file("t"), "/cache/ufs/"});
    EXPECT_EQ(deeper.status, 1);
    EXPECT_TRUE(contains(deeper.err, ": the path has 130 bytes, the service takes at most 128\n"))
        << deeper.err;
}

// rm -r checks what the service left and names why: the service keeps
// symbolic links (devices, sockets), and it does not go into a path longer
// than 255 bytes, so such a tree stays partly full for that reason.
TEST(ToolLimits, RmNamesWhyATreeStaysPartlyFull) {
    const std::string long_dir = std::string(112, 'n'); // "/cache/ufs/deep/" + it: 128 bytes
    const std::string longer = std::string(130, 'm');   // below it: 259 bytes
    // A chain of one-byte names past 255 bytes: the service stops where the
    // path grows longer, and the tool looks that deep too (past the 128
    // bytes a request's path has, from a working directory it moves).
    std::string chain = "/cache/ufs/deep";
    while (chain.size() <= RFS_REMOVE_PATH_MAX) {
        chain += "/x";
    }
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string line;
    } cases[] = {
        {"a symbolic link",
         [](const fs::path& deep) {
             write_file(deep / "file", "x");
             fs::create_symlink("file", deep / "link");
         },
         "rm /cache/ufs/deep: 1 entries remain (link): the service keeps symbolic links, "
         "devices and sockets\n"},
        {"a path past 255 bytes",
         [&](const fs::path& deep) {
             fs::create_directories(deep / long_dir / longer);
             write_file(deep / long_dir / longer / "file", "x");
         },
         "rm /cache/ufs/deep: 1 entries remain (" + long_dir +
             "): the service does not go into paths longer than 255 bytes, as /cache/ufs/deep/" +
             long_dir + "/" + std::string(128, 'm') + "... (more than 255 bytes)\n"},
        {"a chain of short names past 255 bytes",
         [&](const fs::path& deep) {
             const fs::path bottom = deep / chain.substr(std::string("/cache/ufs/deep/").size());
             fs::create_directories(bottom);
             write_file(bottom / "file", "x");
         },
         "rm /cache/ufs/deep: 1 entries remain (x): the service does not go into paths longer "
         "than 255 bytes, as " +
             chain + " (more than 255 bytes)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        local_folder root;
        const fs::path deep = root.path / "cache" / "ufs" / "deep";
        fs::create_directories(deep);
        c.make(deep);
        const tool_run run =
            run_tool({"--root", root.path.string(), "rm", "-r", "/cache/ufs/deep"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.line);
    }
}

// ls prints each entry as its step of the walk brings it: in the service's
// order when the output is no terminal, sorted by name on a terminal (a
// directory within the bound); with -l the same, a stat per entry.
TEST(ToolLimits, LsPrintsAsTheWalkGoes) {
    local_folder root;
    const fs::path dir = root.path / "cache" / "ufs" / "many";
    fs::create_directories(dir);
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("n" + std::to_string((i * 17) % 40));
        write_file(dir / names.back(), std::string(static_cast<size_t>(i), 'x'));
    }
    // The service's order is the directory's, as a walk through the library
    // sees it.
    std::string walk_order;
    {
        sandbox::session_options options = e2e::daemon_options();
        options.root_dir = root.path.string();
        sandbox::daemon_session session(options);
        peer::client client(session.channel());
        client.set_idle_hook([&] { session.stdout_text(); });
        const auto listed = client.list("/cache/ufs/many");
        ASSERT_TRUE(listed.ok());
        for (const peer::list_entry& entry : listed.value) {
            walk_order += entry.name + "\n";
        }
    }
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::string sorted_lines;
    for (const std::string& name : sorted) {
        sorted_lines += name + "\n";
    }
    ASSERT_NE(walk_order, sorted_lines) << "the fixture must list out of order";

    const tool_run piped = run_tool({"--root", root.path.string(), "ls", "/cache/ufs/many"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, walk_order);
    const tool_run long_piped =
        run_tool({"--root", root.path.string(), "ls", "-l", "/cache/ufs/many"});
    EXPECT_EQ(long_piped.status, 0) << long_piped.err;
    std::string long_names;
    const std::regex long_line("\n?-rw[-rwx]{7} +1 +[0-9]+ +[0-9]+ +[0-9]+ [-0-9]+ [:0-9]+ (\\S+)");
    for (auto it = std::sregex_iterator(long_piped.out.begin(), long_piped.out.end(), long_line);
         it != std::sregex_iterator(); ++it) {
        long_names += (*it)[1].str() + "\n";
    }
    EXPECT_EQ(long_names, walk_order) << long_piped.out;

    const tool_run on_terminal =
        run_tool({"--root", root.path.string(), "ls", "-1", "/cache/ufs/many"}, true);
    EXPECT_EQ(on_terminal.status, 0) << on_terminal.err;
    EXPECT_EQ(on_terminal.out, sorted_lines);

    // Past the bound a terminal gets the walk's order too, and a note why.
    for (int i = 40; i <= 4096; ++i) {
        write_file(dir / ("n" + std::to_string(i)), "");
    }
    const tool_run past_bound =
        run_tool({"--root", root.path.string(), "ls", "-1", "/cache/ufs/many"}, true);
    EXPECT_EQ(past_bound.status, 0) << past_bound.err;
    EXPECT_EQ(past_bound.err, "ls /cache/ufs/many: more than 4096 entries, printed as the walk "
                              "brings them, unsorted\n");
    std::vector<std::string> printed;
    for (size_t at = 0, end; (end = past_bound.out.find('\n', at)) != std::string::npos;
         at = end + 1) {
        printed.push_back(past_bound.out.substr(at, end - at));
    }
    EXPECT_EQ(printed.size(), 4097u);
    EXPECT_FALSE(std::is_sorted(printed.begin(), printed.end()));
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(std::adjacent_find(printed.begin(), printed.end()), printed.end());
}

} // namespace
