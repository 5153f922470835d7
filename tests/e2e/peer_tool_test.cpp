// SPDX-License-Identifier: MIT
// The peer library and the remotefs-peer tool against the real daemon in a
// throw-away root: the tour batch end to end, multi-megabyte transfers with
// resume, and what the tool says and returns when something fails.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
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
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs remotefs-peer with args (and stdin text) in `directory` (or the
// test's own), collecting both streams.
tool_run run_tool(const std::vector<std::string>& args, const std::string& input = "",
                  std::chrono::seconds limit = 120s, const std::string& directory = {}) {
#ifndef REMOTEFS_PEER_TOOL
    (void)args;
    (void)input;
    (void)limit;
    (void)directory;
    throw std::runtime_error("remotefs-peer is not built (CLI11 or readline missing)");
#else
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv = {REMOTEFS_PEER_TOOL, "--daemon",
                                     e2e::daemon_options().daemon_path};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t child =
        e2e::start_program(argv[0], argv, in_pipe[0], out_pipe[1], err_pipe[1], directory);
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    if (!input.empty() &&
        write(in_pipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        ADD_FAILURE() << "could not feed the tool's standard input";
    }
    close(in_pipe[1]);
    const e2e::tool_output output = e2e::collect_program(child, out_pipe[0], err_pipe[0], limit);
    if (output.timed_out) {
        ADD_FAILURE() << "remotefs-peer did not finish in time";
    }
    return {output.status, output.out, output.err};
#endif
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t count_lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<std::string> top_level_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A host scratch folder of this test, removed at the end.
struct local_folder {
    fs::path path;
    local_folder() {
        std::string pattern = (fs::temp_directory_path() / "peer-e2e-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = pattern;
    }
    ~local_folder() { fs::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

std::vector<char> random_bytes(size_t size, unsigned seed) {
    std::vector<char> data(size);
    std::mt19937 generator(seed);
    for (char& c : data) {
        c = static_cast<char>(generator());
    }
    return data;
}

void write_file(const std::string& path, const std::vector<char>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

TEST(PeerTool, TourBatchRunsAndItsCopyComparesEqual) {
    const std::vector<std::string> before = top_level_names();
    // This file is tests/e2e/ of the source tree. The tour's local paths are
    // relative to examples/, and scripts/tour runs it from there.
    const fs::path examples =
        fs::path(__FILE__).parent_path().parent_path().parent_path() / "examples";
    const tool_run run = run_tool({"-b", "tour.rfs"}, "", 120s, examples.string());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Echoed like sftp -b, each command before its output.
    EXPECT_TRUE(
        contains(run.out, "remotefs> put tour-data/hello.txt tour/hello.txt\n1 file pushed, "))
        << run.out;
    EXPECT_TRUE(contains(run.out, "\n1 file pulled, 76 bytes in ")) << run.out;
    EXPECT_TRUE(contains(run.out, "and $SCRATCH/hello.txt are identical (76 bytes)")) << run.out;
    EXPECT_TRUE(contains(run.out, "remotefs> ls -l /media/sdcard/photos\n-rw-r--r--")) << run.out;
    // The guard's refusals after the eject, with the reason the daemon logged.
    EXPECT_TRUE(
        contains(run.err, "exists /media/sdcard/photos/hello.txt: no card is inserted (status -1)"))
        << run.err;
    EXPECT_TRUE(contains(run.err, "ls /media/sdcard/photos: no card is inserted (status -1)"))
        << run.err;
    // rm -r empties the directory and says that the directory itself stays.
    EXPECT_TRUE(contains(run.out, "remotefs> rm -r tour\n/cache/ufs/tour emptied; the service "
                                  "keeps the directory itself (the protocol cannot delete a "
                                  "directory)\nremotefs> ls tour\nremotefs> "))
        << run.out;
    EXPECT_TRUE(contains(run.out, "remotefs> log -n 9\n")) << run.out;
    EXPECT_EQ(top_level_names(), before);
}

// A batch takes relative local paths from the working directory, as sftp
// does, not from the batch file's folder: a put reads, and a get writes,
// there.
TEST(PeerTool, BatchLocalPathsAreTakenFromTheWorkingDirectory) {
    local_folder here;
    local_folder elsewhere;
    write_file(here.file("data.txt"), {'h', 'e', 'r', 'e'});
    write_file(elsewhere.file("data.txt"), {'n', 'o', 't'});
    std::ofstream(elsewhere.file("run.rfs")) << "put data.txt\nget data.txt back.txt\n";
    const tool_run run = run_tool({"-b", elsewhere.file("run.rfs")}, "", 120s, here.path.string());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file(here.file("back.txt")), read_file(here.file("data.txt")));
    EXPECT_FALSE(fs::exists(elsewhere.file("back.txt")));
}

// 3 MiB and a bit, through 1486-byte requests both ways; then both kinds of
// resume from a cut-off copy.
TEST(PeerLibrary, MultiMegabyteTransfersAndResumesAreIdentical) {
    local_folder local;
    const std::vector<char> content = random_bytes(3 * 1024 * 1024 + 1234, 7);
    write_file(local.file("source"), content);
    sandbox::daemon_session session(e2e::daemon_options());
    peer::client client(session.channel());
    client.set_idle_hook([&] { session.stdout_text(); });
    const std::string remote = "/cache/ufs/big.bin";

    const peer::transfer_result pushed = peer::put_file(client, local.file("source"), remote);
    ASSERT_TRUE(pushed.ok) << pushed.failure;
    EXPECT_EQ(pushed.transferred, content.size());
    EXPECT_EQ(client.path_fsize(remote).value, static_cast<int32_t>(content.size()));

    const peer::transfer_result pulled = peer::get_file(client, remote, local.file("copy"));
    ASSERT_TRUE(pulled.ok) << pulled.failure;
    EXPECT_EQ(read_file(local.file("copy")), content);

    // get -a: the local copy cut to 1 MB continues from there.
    fs::resize_file(local.file("copy"), 1000000);
    peer::transfer_options resume;
    resume.resume = true;
    const peer::transfer_result rest = peer::get_file(client, remote, local.file("copy"), resume);
    ASSERT_TRUE(rest.ok) << rest.failure;
    EXPECT_EQ(rest.start, 1000000u);
    EXPECT_EQ(rest.transferred, content.size() - 1000000);
    EXPECT_EQ(read_file(local.file("copy")), content);

    // put -a: the remote file cut to 2 MB continues from there.
    const int32_t fd = client.open(remote, O_WRONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(client.ftrunc(fd, 2000000).ok());
    ASSERT_TRUE(client.close(fd).ok());
    const peer::transfer_result topped =
        peer::put_file(client, local.file("source"), remote, resume);
    ASSERT_TRUE(topped.ok) << topped.failure;
    EXPECT_EQ(topped.start, 2000000u);
    const peer::transfer_result check = peer::get_file(client, remote, local.file("check"));
    ASSERT_TRUE(check.ok) << check.failure;
    EXPECT_EQ(read_file(local.file("check")), content);
}

// A get that cannot finish leaves the local file it would replace exactly as
// it was, and nothing beside it: a remote directory or missing path is
// refused before the local side is touched.
TEST(PeerTool, FailedGetsLeaveTheLocalFileAsItWas) {
    local_folder local;
    const std::vector<char> precious = {'k', 'e', 'e', 'p', '\n'};
    for (const char* remote : {"/cache/ufs", "/cache/ufs/", "/cache/ufs/missing"}) {
        SCOPED_TRACE(remote);
        write_file(local.file("precious"), precious);
        const tool_run run = run_tool({"get", remote, local.file("precious")});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(count_lines(run.err), 1u) << run.err;
        EXPECT_TRUE(contains(run.err, local.file("precious") + " is unchanged\n")) << run.err;
        EXPECT_EQ(read_file(local.file("precious")), precious);
        EXPECT_EQ(std::distance(fs::directory_iterator(local.path), fs::directory_iterator()), 1);
    }
}

// The daemon dies in the middle of a get: the local file keeps its old
// content, and the partial copy is gone.
TEST(PeerLibrary, AGetCutOffByADeadDaemonLeavesTheLocalFileAsItWas) {
    local_folder local;
    const std::vector<char> old_copy = random_bytes(5000, 11);
    write_file(local.file("copy"), old_copy);
    write_file(local.file("source"), random_bytes(1024 * 1024, 12));
    sandbox::daemon_session session(e2e::daemon_options());
    peer::client client(session.channel(), 500ms);
    client.set_idle_hook([&] { session.stdout_text(); });
    ASSERT_TRUE(peer::put_file(client, local.file("source"), "/cache/ufs/big.bin").ok);

    peer::transfer_options options;
    options.progress = [&](const peer::transfer_progress& p) {
        if (p.done > 200000 && session.running()) {
            kill(session.daemon_pid(), SIGKILL);
            session.wait_exit(5s);
        }
    };
    const peer::transfer_result cut =
        peer::get_file(client, "/cache/ufs/big.bin", local.file("copy"), options);
    EXPECT_FALSE(cut.ok);
    EXPECT_GT(cut.transferred, 200000u);
    EXPECT_EQ(cut.left, local.file("copy") + " is unchanged");
    EXPECT_EQ(read_file(local.file("copy")), old_copy);
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path), fs::directory_iterator()), 2);
}

// The service has one listing cursor: a walk left unfinished is continued by
// the next list request within its idle limit. A whole walk must still list
// every entry of its directory, also right after an unfinished one.
TEST(PeerLibrary, WholeWalksAfterUnfinishedOnesAreComplete) {
    sandbox::daemon_session session(e2e::daemon_options());
    peer::client client(session.channel());
    client.set_idle_hook([&] { session.stdout_text(); });
    for (const char* dir : {"/cache/ufs/a", "/cache/ufs/b"}) {
        ASSERT_TRUE(client.mkdir(dir).ok());
    }
    for (const char* file : {"/cache/ufs/a/one", "/cache/ufs/a/two", "/cache/ufs/b/only"}) {
        const int32_t fd = client.open(file, O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << file;
        ASSERT_TRUE(client.close(fd).ok());
    }
    const auto names = [](const std::vector<peer::list_entry>& entries) {
        std::vector<std::string> out;
        for (const peer::list_entry& entry : entries) {
            out.push_back(entry.name);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const char* next_dir : {"/cache/ufs/a", "/cache/ufs/b"}) {
        SCOPED_TRACE(next_dir);
        const peer::value_reply<peer::list_entry> first = client.list_next("/cache/ufs/a");
        ASSERT_TRUE(first.ok());
        ASSERT_FALSE(first.value.end_of_walk());
        const peer::value_reply<std::vector<peer::list_entry>> walk = client.list(next_dir);
        ASSERT_TRUE(walk.ok());
        EXPECT_EQ(names(walk.value), std::string(next_dir) == "/cache/ufs/a"
                                         ? (std::vector<std::string>{"one", "two"})
                                         : (std::vector<std::string>{"only"}));
    }
}

// Every failure: exit status 1 and one line on standard error that names the
// operation, the path, the reason the daemon logged and the status.
TEST(PeerTool, FailuresSayWhatWentWrongInOneLine) {
    const std::string long_path = "/cache/ufs/" + std::string(120, 'n');
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"stat", "/cache/ufs/missing"}, "stat /cache/ufs/missing: not found (status -1)\n"},
        {{"get", "/cache/ufs/missing", "/nonexistent/x"},
         "get /cache/ufs/missing: not found (status -1); /nonexistent/x was not created\n"},
        {{"put", "/nonexistent/local.bin", "/cache/ufs/x"},
         "put /nonexistent/local.bin: cannot open: No such file or directory\n"},
        {{"exists", "/media/sdcard/x"},
         "exists /media/sdcard/x: no card is inserted (status -1)\n"},
        {{"mkdir", "/cache/ufs/no/parent"},
         "mkdir /cache/ufs/no/parent: mkdir failed (status -1)\n"},
        {{"cd", "/cache/ufs/missing"}, "cd /cache/ufs/missing: not found (status -1)\n"},
        {{"rm", "/cache/ufs/missing"}, "rm /cache/ufs/missing: not found (status -1)\n"},
        {{"rm", "/cache/ufs/"},
         "rm /cache/ufs/: is a directory; rm -r empties it (the service keeps the directory "
         "itself)\n"},
        {{"stat", long_path},
         "stat " + long_path + ": the path has 131 bytes, the service takes at most 128\n"},
        {{"frobnicate"}, "frobnicate: unknown command (try help)\n"},
        {{"card", "eject"}, ""}, // the line is the session's own reason; checked below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const tool_run run = run_tool(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(count_lines(run.err), 1u) << run.err;
        if (!c.line.empty()) {
            EXPECT_EQ(run.err, c.line);
        } else {
            EXPECT_TRUE(contains(run.err, "card eject: ")) << run.err;
        }
    }

    const tool_run help = run_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "put [-a] [-r] LOCAL... [REMOTE]")) << help.out;
}

// A batch stops at its first failing line, unless the line starts with '-'.
TEST(PeerTool, BatchStopsAtTheFirstFailureUnlessMarked) {
    const tool_run run =
        run_tool({"-b", "-"}, "-stat /cache/ufs/one\npwd\nstat /cache/ufs/two\npwd\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "remotefs> -stat /cache/ufs/one\nremotefs> pwd\n/cache/ufs/\n"
                       "remotefs> stat /cache/ufs/two\n");
    EXPECT_EQ(run.err, "stat /cache/ufs/one: not found (status -1)\n"
                       "stat /cache/ufs/two: not found (status -1)\n");
}

// A write that comes up short mid-way (a full card) fails the transfer, said
// plainly: the board has no space left (its statfs says so), with no
// "pushed" summary. What it left on the board ends with the run (the card is
// a tmpfs of the session, and so is the root without --root), and the line
// says so instead of offering a put -a.
TEST(PeerTool, PutOntoAFullCardFailsPlainly) {
    local_folder local;
    write_file(local.file("big.bin"), random_bytes(1024 * 1024, 3));
    local_folder root;
    const struct {
        std::vector<std::string> session;
        std::string hint;
    } cases[] = {
        {{}, "(this run's root is thrown away when it ends; --root DIR keeps one for put -a)\n"},
        {{"--root", root.path.string()}, "(the card is a tmpfs of this run, gone when it ends)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session.empty() ? "tmpfs root" : "--root");
        std::vector<std::string> args = c.session;
        args.insert(args.end(), {"card", "insert", "256k", ";", "put", local.file("big.bin"),
                                 "/media/sdcard/big.bin"});
        const tool_run run = run_tool(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(contains(run.out, "pushed")) << run.out;
        EXPECT_TRUE(contains(run.err, "put /media/sdcard/big.bin: failed after ")) << run.err;
        // The first write that does not fit is short; statfs finds no room.
        EXPECT_TRUE(contains(run.err, ": no space left on the board (the write of 1486 bytes at "
                                      "offset "))
            << run.err;
        EXPECT_TRUE(contains(run.err, "; its file system has 0 blocks free); ")) << run.err;
        EXPECT_FALSE(contains(run.err, "answered status")) << run.err;
        // What it left on the board, asked of the service after the failure.
        EXPECT_TRUE(contains(run.err, "; /media/sdcard/big.bin on the board holds ")) << run.err;
        EXPECT_TRUE(contains(run.err, " of 1048576 bytes " + c.hint)) << run.err;
        EXPECT_EQ(count_lines(run.err), 1u) << run.err;
    }
}

// The root and a card inserted without a size are as large as the options
// say (512 MiB each without them), and a size that is none is a usage error.
TEST(PeerTool, RootAndCardSizesAreTheOptionsOnes) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out_holds;
    } cases[] = {
        // Not "/": under an emulator with a library prefix that is the prefix's.
        {{"df", "/cache/ufs"}, 0, "tmpfs           524288 "},
        {{"card", "insert", ";", "df", "/media/sdcard"}, 0, "tmpfs           524288 "},
        {{"--root-size", "2m", "df", "/cache/ufs"}, 0, "tmpfs             2048 "},
        {{"--card-size", "300k", "card", "insert", ";", "df", "/media/sdcard"},
         0,
         "tmpfs              300 "},
        {{"--card-size", "300k", "card", "insert", "1m", ";", "df", "/media/sdcard"},
         0,
         "tmpfs             1024 "},
        {{"--root-size", "12x", "df"}, 2, ""},
        {{"--card-size", "0", "df"}, 2, ""},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const std::string& arg : c.args) {
            trace += arg + " ";
        }
        SCOPED_TRACE(trace);
        const tool_run run = run_tool(c.args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, c.out_holds)) << run.out;
        if (c.status == 2) {
            EXPECT_TRUE(contains(run.err, "not a size: ")) << run.err;
        }
    }
}

// Options a command does not know are usage errors (status 2, one line with
// the usage), never paths; "--" ends the options, so a name may start with '-'.
TEST(PeerTool, CommandsRejectUnknownOptionsAndTakeDoubleDash) {
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"ls", "-z"}, "ls: unknown option -z; usage: ls [-l1ah] [PATH...]\n"},
        {{"df", "-x"}, "df: unknown option -x; usage: df [-h|-i] [PATH]\n"},
        {{"put", "-r", "-q", "tree"},
         "put: unknown option -q; usage: put [-a] [-r] LOCAL... [REMOTE]\n"},
        {{"rm", "--force", "x"}, "rm: unknown option --force; usage: rm [-r] PATH...\n"},
        {{"log", "-n"}, "log: option -n needs a value; usage: log [-n LINES] [err]\n"},
        {{"stat"}, "stat: an operand is missing; usage: stat PATH...\n"},
        {{"pwd", "extra"}, "pwd: too many operands; usage: pwd\n"},
        {{"raw", "--frame", "00"}, "raw: unknown option --frame; usage: raw [--packet] HEX...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const tool_run run = run_tool(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.line);
    }
    // The same options that are not paths, accepted.
    const tool_run df = run_tool({"df", "-h", ";", "df", "-i", "/cache/ufs"});
    EXPECT_EQ(df.status, 0) << df.err;
    EXPECT_TRUE(contains(df.out, "Size ")) << df.out;
    EXPECT_TRUE(contains(df.out, "Inodes ")) << df.out;
    const tool_run dash =
        run_tool({"mkdir", "--", "-dash", ";", "ls", "--", "-dash", ";", "exists", "--", "-dash"});
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_TRUE(contains(dash.out, "/cache/ufs/-dash exists\n")) << dash.out;
    // In a batch a usage error stops it with status 2, unless marked.
    EXPECT_EQ(run_tool({"-b", "-"}, "ls -z\npwd\n").status, 2);
    EXPECT_EQ(run_tool({"-b", "-"}, "-ls -z\npwd\n").status, 0);
}

// raw: a request that gets no answer is a failure, in a batch too, unless the
// line is marked with '-'. --packet frames a packet; both ways the bytes are
// printed as the worked examples show them.
TEST(PeerTool, RawFailsWithoutAnswerAndFramesPackets) {
    // A frame whose checksum is one off is dropped without a word.
    const std::string bad_sum = "F5 00 09 F5 01 10 11 00 03 00 00 00 78 9E F6";
    const tool_run silent = run_tool({"--timeout", "300", "raw", bad_sum});
    EXPECT_EQ(silent.status, 1);
    EXPECT_EQ(silent.err, "raw: nothing came back within 300 ms\n");
    EXPECT_EQ(run_tool({"--timeout", "300", "-b", "-"}, "raw " + bad_sum + "\npwd\n").status, 1);
    const tool_run marked =
        run_tool({"--timeout", "300", "-b", "-"}, "-raw " + bad_sum + "\npwd\n");
    EXPECT_EQ(marked.status, 0) << marked.err;
    EXPECT_TRUE(contains(marked.out, "remotefs> pwd\n/cache/ufs/\n")) << marked.out;

    // The find of tag 3 from the worked examples, framed by the tool.
    const tool_run framed = run_tool({"raw", "--packet", "01 10 11 00 03 00 00 00 78"});
    EXPECT_EQ(framed.status, 0) << framed.err;
    EXPECT_TRUE(contains(framed.out, "send: F5 00 09 F5 01 10 11 00 03 00 00 00 78 9D F6\n"))
        << framed.out;
    EXPECT_TRUE(contains(framed.out, "recv: 4F 4B F5 00 08 F5 01 11 11 FF 03 00 00 00 25 F6\n"))
        << framed.out;
}

// log shows every line the daemon printed for the requests before it, its
// last line too, which the daemon prints after the reply has gone out.
TEST(PeerTool, LogHoldsTheLastLineOfTheRequestBefore) {
    // A remove of /proc/1 logs a line per entry it fails on: the daemon's
    // last line comes well after its reply.
    std::string batch;
    for (int i = 0; i < 10; ++i) {
        batch += "-rm /proc/1\nlog -n 1\n-rm -r /proc/1\nlog -n 1\n";
    }
    const tool_run run = run_tool({"-b", "-"}, batch);
    EXPECT_EQ(run.status, 0) << run.err;
    size_t complete = 0;
    for (size_t at = run.out.find("remotefs> log -n 1\n"); at != std::string::npos;
         at = run.out.find("remotefs> log -n 1\n", at + 1)) {
        complete += run.out.compare(at + 19, 18, "rFsi search ret 0\n") == 0;
    }
    EXPECT_EQ(complete, 20u) << run.out;
}

// A long session: the tool keeps the daemon's last 256 KiB, not all it ever
// printed, and a failure's reason still comes from the daemon's lines.
TEST(PeerTool, TheLogKeptIsABoundedTail) {
    const local_folder local;
    // Some 5,600 writes: over 300 KB of the daemon's lines.
    write_file(local.file("big.bin"), random_bytes(8u << 20, 11));
    const tool_run run =
        run_tool({"-b", "-"}, "put " + local.file("big.bin") + " /cache/ufs/big.bin\n" +
                                  "-stat /cache/ufs/missing\nlog\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "stat /cache/ufs/missing: not found (status -1)\n")) << run.err;
    const std::string command = "remotefs> log\n";
    const size_t at = run.out.find(command);
    ASSERT_NE(at, std::string::npos) << run.out.substr(0, 2000);
    const std::string log = run.out.substr(at + command.size());
    EXPECT_LE(log.size(), 256u * 1024 + 200) << log.substr(0, 300);
    EXPECT_EQ(log.rfind("(the daemon's first ", 0), 0u) << log.substr(0, 300);
    EXPECT_TRUE(contains(log, "\nfile: /cache/ufs/missing not found\n"))
        << log.substr(log.size() - 300);
}

// Verbose: -v decodes each request and reply, -vv adds their bytes.
TEST(PeerTool, VerboseLevels) {
    const tool_run one = run_tool({"-v", "exists", "/cache/ufs"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(contains(one.out, "  > find request, tag 1: path \"/cache/ufs\"\n")) << one.out;
    EXPECT_FALSE(contains(one.out, "send: ")) << one.out;
    const tool_run two = run_tool({"-vv", "exists", "/cache/ufs"});
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_TRUE(contains(two.out, "    send: F5 00 12 F5 01 10 11 00 01 00 00 00 ")) << two.out;
    EXPECT_TRUE(contains(two.out, "    recv: 4F 4B F5 00 08 F5 01 11 11 00 01 00 00 00 "))
        << two.out;
}

// A tree of 200 files in 20 directories goes up with put -r and comes back
// with get -r byte for byte, with one summary line each way.
TEST(PeerTool, TreesGoUpAndComeBackIdentical) {
    local_folder local;
    const fs::path tree = local.path / "tree";
    size_t total = 0;
    for (int d = 0; d < 20; ++d) {
        const fs::path dir = tree / ("dir" + std::to_string(d)) / (d % 2 ? "deeper" : "");
        fs::create_directories(dir);
        for (int f = 0; f < 10; ++f) {
            const size_t size = static_cast<size_t>((d * 10 + f) * 97 % 5000);
            write_file((dir / ("file" + std::to_string(f) + ".bin")).string(),
                       random_bytes(size, static_cast<unsigned>(d * 10 + f)));
            total += size;
        }
    }
    fs::create_symlink("dir0", tree / "link"); // neither file nor directory: skipped
    const tool_run run = run_tool({"put", "-r", tree.string(), "/cache/ufs/", ";", "get", "-r",
                                   "/cache/ufs/tree", local.file("back")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(
        contains(run.out, "200 files pushed, 1 skipped, " + std::to_string(total) + " bytes in "))
        << run.out;
    EXPECT_TRUE(
        contains(run.out, "200 files pulled, 0 skipped, " + std::to_string(total) + " bytes in "))
        << run.out;
    size_t compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            const fs::path copy = local.path / "back" / fs::relative(entry.path(), tree);
            EXPECT_EQ(read_file(copy.string()), read_file(entry.path().string())) << copy;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 200u);
    // Several sources go into a directory named last; one that is not a
    // directory is refused.
    const tool_run several =
        run_tool({"put", (tree / "dir0" / "file1.bin").string(),
                  (tree / "dir0" / "file2.bin").string(), "/cache/ufs/", ";", "ls", "/cache/ufs"});
    EXPECT_EQ(several.status, 0) << several.err;
    EXPECT_TRUE(contains(several.out, "2 files pushed, 0 skipped, ")) << several.out;
    // ls to a pipe prints in the service's order.
    for (const char* name : {"\nfile1.bin\n", "\nfile2.bin\n"}) {
        EXPECT_TRUE(contains(several.out, name)) << several.out;
    }
    const tool_run into_file = run_tool({"put", (tree / "dir0" / "file1.bin").string(),
                                         (tree / "dir0" / "file2.bin").string(), "/cache/ufs/x"});
    EXPECT_EQ(into_file.status, 1);
    EXPECT_EQ(into_file.err,
              "put /cache/ufs/x: is no remote directory, and several sources go into one\n");
}

// Remote globs, expanded by the tool through listing walks: *, ? and [...].
TEST(PeerTool, RemoteGlobs) {
    local_folder local;
    write_file(local.file("payload"), random_bytes(3000, 5));
    std::vector<std::string> args = {"mkdir", "logs", ";", "mkdir", "/data/acdb/sub"};
    for (const char* name : {"logs/a.txt", "logs/b.txt", "logs/c.log", "/data/acdb/x1.bin",
                             "/data/acdb/x2.bin", "/data/acdb/y.cfg", "one.cfg", "two.cfg"}) {
        args.insert(args.end(), {";", "put", local.file("payload"), name});
    }
    args.insert(args.end(), {";", "get", "/data/acdb/*.bin", local.path.string(), ";", "rm",
                             "logs/*.txt", ";", "ls", "*.cfg", ";", "ls", "logs", ";", "ls",
                             "/data/acdb/x[12].bin", ";", "size", "/data/acdb/?.cfg"});
    const tool_run run = run_tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "2 files pulled, 0 skipped, 6000 bytes in ")) << run.out;
    EXPECT_EQ(read_file(local.file("x1.bin")), read_file(local.file("payload")));
    EXPECT_EQ(read_file(local.file("x2.bin")), read_file(local.file("payload")));
    // ls of files names them; ls of the directory lists what rm left.
    EXPECT_TRUE(
        contains(run.out, "one.cfg\ntwo.cfg\nc.log\n/data/acdb/x1.bin\n/data/acdb/x2.bin\n"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "/data/acdb/y.cfg: 3000 bytes\n")) << run.out;
    // A name with a wildcard that exists as written is that name alone.
    const tool_run literal =
        run_tool({"put", local.file("payload"), "/data/acdb/x[1].bin", ";", "put",
                  local.file("payload"), "/data/acdb/x1.bin", ";", "size", "/data/acdb/x[1].bin"});
    EXPECT_EQ(literal.status, 0) << literal.err;
    EXPECT_TRUE(contains(literal.out, "\n/data/acdb/x[1].bin: 3000 bytes\n")) << literal.out;
    EXPECT_FALSE(contains(literal.out, "x1.bin:")) << literal.out;
    const tool_run none = run_tool({"rm", "logs/*.nothing"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "rm /cache/ufs/logs/*.nothing: no match\n");
}

// ls -l shows what ls -ln shows: mode, link count, owner and group as
// numbers (those the stat record carries: stat prints the same), size,
// time, name; for a directory's entries and for a file named alone.
TEST(PeerTool, LongListingShowsLinksOwnerAndGroup) {
    local_folder root;
    const fs::path ufs = root.path / "cache" / "ufs";
    fs::create_directories(ufs / "sub");
    write_file((ufs / "linked").string(), {'1', '2', '3'});
    fs::permissions(ufs / "linked", fs::perms(0644));
    fs::create_hard_link(ufs / "linked", ufs / "twin");
    const tool_run run = run_tool({"--root", root.path.string(), "stat", "/cache/ufs/linked", ";",
                                   "ls", "-l", "/cache/ufs", ";", "ls", "-l", "/cache/ufs/twin"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::smatch owner;
    ASSERT_TRUE(std::regex_search(run.out, owner, std::regex("Uid: (\\d+)  Gid: (\\d+)")))
        << run.out;
    const std::string numbers = owner[1].str() + " +" + owner[2].str();
    // Both names of the file have two links: in the listing, and twin named
    // alone (shown relative to the remote directory).
    for (const auto& [name, lines] : {std::pair<std::string, long>{"linked", 1}, {"twin", 2}}) {
        const std::regex line("\n-rw-r--r-- +2 +" + numbers + " +3 [-0-9]+ [:0-9]+ " + name +
                              "(?=\n)");
        EXPECT_EQ(std::distance(std::sregex_iterator(run.out.begin(), run.out.end(), line),
                                std::sregex_iterator()),
                  lines)
            << name << run.out;
    }
    // A directory counts its "." and its entry in the parent at least.
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("\nd[-rwx]{9} +[2-9] +" + numbers + " +[0-9]+ [-0-9]+ [:0-9]+ sub\n")))
        << run.out;
}

// put expands local globs (the tool's own working directory here), every
// match a source as with several operands; a name with a wildcard that
// exists as written is taken as it is; a pattern that matches nothing is
// one line and status 1, before anything moves, and ends a batch.
TEST(PeerTool, PutExpandsLocalGlobs) {
    local_folder local;
    const std::vector<std::string> names = {"a.cfg", "b.cfg",    ".hidden.cfg",
                                            "c.txt", "x[1].cfg", "x1.cfg"};
    for (size_t i = 0; i < names.size(); ++i) {
        write_file(local.file(names[i]), random_bytes(100 + i, static_cast<unsigned>(i)));
    }
    const tool_run run =
        run_tool({"mkdir", "cfg", ";", "put", "*.cfg", "cfg", ";", "ls", "-1", "cfg", ";", "put",
                  "x[1].cfg", "lit", ";", "get", "lit", "lit.back"},
                 "", 120s, local.path.string());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "4 files pushed, 0 skipped, 410 bytes in ")) << run.out;
    for (const char* name : {"\na.cfg\n", "\nb.cfg\n", "\nx1.cfg\n", "\nx[1].cfg\n"}) {
        EXPECT_TRUE(contains(run.out, name)) << run.out; // in the service's order
    }
    EXPECT_EQ(read_file(local.file("lit.back")), read_file(local.file("x[1].cfg")));

    const tool_run none =
        run_tool({"-b", "-"}, "put a.cfg *.none /cache/ufs/\npwd\n", 120s, local.path.string());
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "put *.none: no match\n");
    EXPECT_FALSE(contains(none.out, "pushed")) << none.out;
    EXPECT_FALSE(contains(none.out, "remotefs> pwd")) << none.out;
}

// rm checks what the service did: it answers 0 but keeps symbolic links in a
// directory it empties. The root is a host folder of this test, so the link
// can be made before the daemon starts.
TEST(PeerTool, RmSaysWhatTheServiceKept) {
    local_folder root;
    fs::create_directories(root.path / "cache" / "ufs" / "d");
    write_file((root.path / "cache" / "ufs" / "d" / "file").string(), {'x'});
    fs::create_symlink("file", root.path / "cache" / "ufs" / "d" / "link");
    const tool_run run = run_tool({"--root", root.path.string(), "rm", "-r", "/cache/ufs/d"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "rm /cache/ufs/d: 1 entries remain (link): the service keeps symbolic "
                       "links, devices and sockets\n");
    EXPECT_FALSE(fs::exists(root.path / "cache" / "ufs" / "d" / "file"));
}

// The local side, as in sftp: lcd, lpwd, lls and !command.
TEST(PeerTool, LocalCommands) {
    local_folder local;
    fs::create_directories(local.path / "sub");
    write_file(local.file("sub/seen.txt"), {'s'});
    const tool_run run = run_tool({"-b", "-"}, "lcd " + local.file("sub") +
                                                   "\nlpwd\nlls\n!echo shell in $(pwd)\n"
                                                   "put seen.txt\nexists seen.txt\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "remotefs> lpwd\n" + local.file("sub") + "\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "remotefs> lls\nseen.txt\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "shell in " + local.file("sub") + "\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "/cache/ufs/seen.txt exists\n")) << run.out;
    const tool_run failing = run_tool({"-b", "-"}, "!exit 3\npwd\n");
    EXPECT_EQ(failing.status, 1);
    EXPECT_EQ(failing.err, "! exit 3: exited with status 3\n");
}

// help COMMAND and COMMAND --help print that command's usage and its line
// of help; an unknown name is one failure line.
TEST(PeerTool, HelpOfOneCommand) {
    const std::string ls_usage =
        "usage: ls [-l1ah] [PATH...]\nlist directories (listing walks), or name files; -l: as "
        "ls -ln, -h: sizes as 1.5K\n";
    const std::string put_usage = "usage: put [-a] [-r] LOCAL... [REMOTE]\ncopy local files "
                                  "(-r: trees) there; -a resumes from the remote size\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"help", "ls"}, 0, ls_usage, ""},
        {{"ls", "--help"}, 0, ls_usage, ""},
        {{"put", "-r", "--help", "x"}, 0, put_usage, ""},
        {{"help", "quit"}, 0, "usage: quit\nend the session (also exit, bye, Ctrl-D)\n", ""},
        {{"bye", "--help"}, 0, "usage: quit\nend the session (also exit, bye, Ctrl-D)\n", ""},
        {{"help", "!"}, 0, "usage: !COMMAND\nrun COMMAND in a local shell (alone: a shell)\n", ""},
        {{"help", "frob"}, 1, "", "help frob: unknown command (help lists them)\n"},
        {{"frob", "--help"}, 1, "", "frob: unknown command (try help)\n"},
        {{"help", "ls", "cd"}, 2, "", "help: too many operands; usage: help [COMMAND]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const tool_run run = run_tool(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    // In a batch, and after "--" the word is an operand again.
    const tool_run batch = run_tool({"-b", "-"}, "lls --help\nmkdir -- --help\nexists --help\n"
                                                 "exists -- --help\n");
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_TRUE(contains(batch.out, "remotefs> lls --help\nusage: lls ")) << batch.out;
    EXPECT_TRUE(contains(batch.out, "remotefs> exists --help\nusage: exists PATH\n")) << batch.out;
    EXPECT_TRUE(contains(batch.out, "/cache/ufs/--help exists\n")) << batch.out;
}

// lls runs its words through the shell, as sftp's does: pipes, quotes and
// the shell's globs work, and a failure names the whole command it ran.
TEST(PeerTool, LlsRunsThroughTheShell) {
    local_folder local;
    for (const char* name : {"a b.txt", "c.txt", "d.log"}) {
        write_file(local.file(name), {'x'});
    }
    const tool_run run =
        run_tool({"-b", "-"},
                 "lcd " + local.path.string() +
                     "\nlls | wc -l\nlls -d 'a b.txt'\nlls  *.txt\n-lls --bogus | cat\n-lls -z\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "remotefs> lls | wc -l\n3\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "remotefs> lls -d 'a b.txt'\na b.txt\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "remotefs> lls  *.txt\na b.txt\nc.txt\nremotefs> ")) << run.out;
    // A pipeline's status is its last command's.
    EXPECT_FALSE(contains(run.err, "lls: /bin/sh -c 'ls --bogus | cat'")) << run.err;
    EXPECT_TRUE(contains(run.err, "lls: /bin/sh -c 'ls -z' exited with status 2\n")) << run.err;
    // From the tool's command line the words are joined, as ssh does.
    const tool_run words = run_tool({"lcd", local.path.string(), ";", "lls", "|", "wc", "-l"});
    EXPECT_EQ(words.status, 0) << words.err;
    EXPECT_EQ(words.out, "3\n");
}

} // namespace

namespace {

// board restart-peer: the session's peer hangs up and comes back on a fresh
// channel; the daemon (the same process, the same tree) serves it, and the
// tool shows the daemon's lines of it.
TEST(PeerTool, BoardRestartPeerIsServedAgainBySameDaemon) {
    const tool_run run = run_tool({"-b", "-"}, "mkdir /cache/ufs/before\n"
                                               "board restart-peer\n"
                                               "mkdir /cache/ufs/after\n"
                                               "ls /cache/ufs\n"
                                               "board reboot\n");
    EXPECT_NE(run.status, 0) << "board reboot is no action";
    EXPECT_NE(run.out.find("rFsi search ret 6\nchannel lost, opening it again\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("the daemon opened the fresh channel: the peer is served again\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("remotefs> ls /cache/ufs\nafter\nbefore\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("restart-peer"), std::string::npos) << run.err;
}

// What a daily sftp or adb user types, each as that user means it: one case
// a habit, each in a root and a local folder of its own with old times on
// the board's files. A case names its batch, the status, parts of both
// streams, and what it left (a check of the root and the local folder).
TEST(PeerTool, SftpAndAdbHabits) {
    // 2020-01-02 03:04:05 and 2017-07-14 02:40:00 UTC: no clock of today.
    constexpr time_t OLD_MTIME = 1577934245;
    constexpr time_t OLD_ATIME = 1500000000;
    const auto set_times = [](const fs::path& path) {
        const timespec times[2] = {{OLD_ATIME, 0}, {OLD_MTIME, 0}};
        return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    };
    // The local copy has the board's times and permission bits, its set-id
    // bits left out; "" when it has.
    const auto kept = [](const fs::path& path, mode_t mode) -> std::string {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            return path.string() + " is not there\n";
        }
        std::string wrong;
        if (info.st_mtim.tv_sec != OLD_MTIME || info.st_atim.tv_sec != OLD_ATIME) {
            wrong += path.string() + " has the times " + std::to_string(info.st_atim.tv_sec) +
                     " and " + std::to_string(info.st_mtim.tv_sec) + "\n";
        }
        if ((info.st_mode & 07777) != mode) {
            wrong += path.string() + " has the mode " + std::to_string(info.st_mode & 07777) + "\n";
        }
        return wrong;
    };
    const auto there = [](const fs::path& path) {
        return fs::exists(path) ? std::string() : path.string() + " is not there\n";
    };
    using folder_check = std::function<std::string(const fs::path& ufs, const fs::path& here)>;
    struct habit {
        const char* name;
        std::string batch;
        int status;
        std::vector<std::string> out_holds;
        std::vector<std::string> err_holds = {};
        folder_check check = {};
    };
    const char* const home = getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::vector<habit> habits = {
        {"ls -a lists every name, those starting with '.' too",
         "ls -a d\n",
         0,
         {"\n.dot\n", "\nold.bin\n", "\nsub\n"}},
        {"ls -lh gives sizes as 1.5K", "ls -lh d\n", 0, {"       4.9K ", " old.bin\n"}},
        {"ls -la is -l and -a", "ls -la d\n", 0, {"-rw-r--r--", " .dot\n", " old.bin\n"}},
        {"get -R is get -r",
         "get -R d got\n",
         0,
         {"3 files pulled, 0 skipped, "},
         {},
         [&](const fs::path&, const fs::path& here) { return there(here / "got/sub/s"); }},
        {"put -R is put -r",
         "put -R src up\n",
         0,
         {"2 files pushed, 0 skipped, "},
         {},
         [&](const fs::path& ufs, const fs::path&) { return there(ufs / "up/sub/b.txt"); }},
        {"reput continues a put",
         "reput src/whole part\n",
         0,
         {", resumed at byte 1000\n"},
         {},
         [](const fs::path& ufs, const fs::path& here) {
             return read_file((ufs / "part").string()) == read_file((here / "src/whole").string())
                        ? std::string()
                        : "part differs from src/whole\n";
         }},
        {"rename is mv",
         "rename d/old.bin d/new.bin\n",
         0,
         {},
         {},
         [&](const fs::path& ufs, const fs::path&) { return there(ufs / "d/new.bin"); }},
        {"? is help", "? rm\n", 0, {"usage: rm [-r] PATH...\n"}},
        {"mkdir -p makes the parents, and an existing directory does",
         "mkdir -p a/b/c\nmkdir -p a/b\nmkdir -p d\n",
         0,
         {},
         {},
         [&](const fs::path& ufs, const fs::path&) { return there(ufs / "a/b/c"); }},
        {"mkdir -p does not take a file for a directory",
         "mkdir -p d/old.bin/x\n",
         1,
         {},
         {"mkdir /cache/ufs/d/old.bin: exists and is no directory\n"}},
        {"lcd ~ is the home directory",
         "lcd ~\nlpwd\nlcd ~/\nlpwd\n",
         0,
         {"remotefs> lcd ~\nremotefs> lpwd\n" + std::string(home) + "\n"}},
        {"get -p keeps the times and mode, never a set-id bit",
         "get -p d/old.bin kept.bin\n",
         0,
         {"1 file pulled, 5000 bytes in "},
         {},
         [&](const fs::path&, const fs::path& here) { return kept(here / "kept.bin", 0751); }},
        {"get -rp keeps them for a tree's files and directories",
         "get -rp d tree\n",
         0,
         {"3 files pulled, 0 skipped, "},
         {},
         [&](const fs::path&, const fs::path& here) {
             return kept(here / "tree/old.bin", 0751) + kept(here / "tree/sub", 0750) +
                    kept(here / "tree/sub/s", 0640) + kept(here / "tree", 0755);
         }},
        {"put -p is refused: the protocol cannot set times or mode",
         "put -p src/whole\n",
         1,
         {},
         {"put -p: cannot keep times or mode on the board: the protocol has no request that "
          "sets them"},
         [](const fs::path& ufs, const fs::path&) {
             return fs::exists(ufs / "whole") ? "src/whole was sent\n" : "";
         }},
        {"push is put -r",
         "push src pushed\n",
         0,
         {"2 files pushed, 0 skipped, "},
         {},
         [&](const fs::path& ufs, const fs::path&) { return there(ufs / "pushed/sub/b.txt"); }},
        {"pull is get -r, and pull -a keeps times and mode as adb's does",
         "pull -a d/old.bin pulled.bin\npull d pulled\n",
         0,
         {"3 files pulled, 0 skipped, "},
         {},
         [&](const fs::path&, const fs::path& here) {
             return there(here / "pulled/sub/s") + kept(here / "pulled.bin", 0751);
         }},
        {"a put into a missing directory says so",
         "put src/whole nowhere/whole\n",
         1,
         {},
         {"put /cache/ufs/nowhere/whole: failed: the remote directory /cache/ufs/nowhere does "
          "not exist"}},
        {"a put onto a card that is out says that, not a missing directory",
         "put src/whole /media/sdcard/d/whole\n",
         1,
         {},
         {"put /media/sdcard/d/whole: failed: the remote directory /media/sdcard/d cannot be "
          "used: no card is inserted (status -1)"}},
        {"rm -r says that the directory stays, and why",
         "rm -r d\n",
         0,
         {"/cache/ufs/d emptied; the service keeps the directory itself (the protocol cannot "
          "delete a directory)\n"},
         {},
         [&](const fs::path& ufs, const fs::path&) { return there(ufs / "d"); }},
        {"help rm says so", "help rm\n", 0, {"(the protocol cannot delete one)\n"}},
        {"rmdir says why it cannot be, and sends nothing",
         "rmdir d\n",
         1,
         {},
         {"rmdir /cache/ufs/d: the protocol cannot delete a directory"},
         [&](const fs::path& ufs, const fs::path&) { return there(ufs / "d/old.bin"); }},
    };
    for (const habit& h : habits) {
        SCOPED_TRACE(h.name);
        local_folder here;
        const fs::path ufs = here.path / "root" / "cache" / "ufs";
        fs::create_directories(ufs / "d" / "sub");
        write_file((ufs / "d" / "old.bin").string(), random_bytes(5000, 31));
        write_file((ufs / "d" / ".dot").string(), {'.'});
        write_file((ufs / "d" / "sub" / "s").string(), {'s'});
        fs::permissions(ufs / "d" / "old.bin", static_cast<fs::perms>(06751));
        fs::permissions(ufs / "d" / "sub" / "s", static_cast<fs::perms>(0640));
        fs::permissions(ufs / "d" / "sub", static_cast<fs::perms>(0750));
        fs::permissions(ufs / "d", static_cast<fs::perms>(0755));
        for (const char* name : {"d/old.bin", "d/sub/s", "d/sub", "d"}) {
            ASSERT_TRUE(set_times(ufs / name)) << name;
        }
        const std::vector<char> whole = random_bytes(3000, 32);
        write_file((ufs / "part").string(), std::vector<char>(whole.begin(), whole.begin() + 1000));
        fs::create_directories(here.path / "src" / "sub");
        write_file(here.file("src/whole"), whole);
        write_file(here.file("src/sub/b.txt"), {'b'});
        // A reply may be late on a busy machine; no case here is about that.
        const tool_run run =
            run_tool({"--timeout", "30000", "--root", (here.path / "root").string(), "-b", "-"},
                     h.batch, 120s, here.path.string());
        EXPECT_EQ(run.status, h.status) << run.out << run.err;
        for (const std::string& part : h.out_holds) {
            EXPECT_TRUE(contains(run.out, part)) << "lacks: " << part << "\n" << run.out;
        }
        for (const std::string& part : h.err_holds) {
            EXPECT_TRUE(contains(run.err, part)) << "lacks: " << part << "\n" << run.err;
        }
        if (h.check) {
            EXPECT_EQ(h.check(ufs, here.path), "") << run.out << run.err;
        }
    }
}

} // namespace
