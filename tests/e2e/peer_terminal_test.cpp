// SPDX-License-Identifier: MIT
// remotefs-peer at a real terminal: the tool runs on a pseudo-terminal this
// test holds, as a user's shell would start it, and the test types at it.
// Ctrl-C is the terminal's own: the line discipline sends SIGINT to the
// tool's process group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tool on a terminal of its own; everything it prints is collected.
class terminal_tool {
  public:
    explicit terminal_tool(const fs::path& home, const std::vector<std::string>& extra = {}) {
#ifndef REMOTEFS_PEER_TOOL
        (void)home;
        (void)extra;
        throw std::runtime_error("remotefs-peer is not built (CLI11 or readline missing)");
#else
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("cannot make a pseudo-terminal");
        }
        const std::string slave_name = ptsname(master_);
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        ioctl(master_, TIOCSWINSZ, &size);
        std::vector<std::string> args = {REMOTEFS_PEER_TOOL, "--daemon",
                                         e2e::daemon_options().daemon_path};
        args.insert(args.end(), extra.begin(), extra.end());
        child_ = fork();
        if (child_ == 0) {
            // A session of its own, with the terminal as its controlling one.
            setsid();
            const int slave = open(slave_name.c_str(), O_RDWR);
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, STDIN_FILENO);
            dup2(slave, STDOUT_FILENO);
            dup2(slave, STDERR_FILENO);
            setenv("TERM", "dumb", 1);
            setenv("INPUTRC", "/dev/null", 1);
            setenv("HOME", home.c_str(), 1);
            std::vector<char*> argv;
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
#endif
    }
    ~terminal_tool() {
        if (child_ > 0 && !ended_) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    terminal_tool(const terminal_tool&) = delete;
    terminal_tool& operator=(const terminal_tool&) = delete;

    void type(const std::string& keys) {
        if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
            ADD_FAILURE() << "could not type at the terminal";
        }
    }
    // Waits for text to appear after `from`; returns the offset past it, or
    // npos after the limit.
    size_t wait_for(const std::string& text, size_t from, std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t at = screen_.find(text, from);
            if (at != std::string::npos) {
                return at + text.size();
            }
            if (std::chrono::steady_clock::now() >= deadline || !read_some(100)) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    return std::string::npos;
                }
            }
        }
    }
    // Waits until the progress bar shows a transfer past its first percent,
    // so bytes have crossed: a Ctrl-C then interrupts a transfer under way.
    // Returns the offset past that bar's "%", or npos after the limit.
    size_t wait_for_progress(size_t from, std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (size_t at = from;;) {
            const size_t percent = wait_for("% ", at, limit);
            if (percent == std::string::npos || std::chrono::steady_clock::now() >= deadline) {
                return std::string::npos;
            }
            const size_t digits = screen_.find_last_not_of("0123456789", percent - 3);
            if (std::stoi(screen_.substr(digits + 1, percent - 3 - digits)) > 0) {
                return percent;
            }
            at = percent;
        }
    }
    // The exit status once the tool has ended, or -1.
    int wait_exit(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            read_some(50);
            int status = 0;
            if (waitpid(child_, &status, WNOHANG) == child_) {
                ended_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }
    const std::string& screen() const {
        return screen_;
    }

  private:
    bool read_some(int milliseconds) {
        pollfd wait{master_, POLLIN, 0};
        if (poll(&wait, 1, milliseconds) <= 0) {
            return true;
        }
        char chunk[4096];
        const ssize_t got = read(master_, chunk, sizeof chunk);
        if (got > 0) {
            screen_.append(chunk, static_cast<size_t>(got));
        }
        return got > 0;
    }

    int master_ = -1;
    pid_t child_ = -1;
    bool ended_ = false;
    std::string screen_;
};

struct local_folder {
    fs::path path;
    local_folder() {
        std::string pattern = (fs::temp_directory_path() / "peer-tty-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = pattern;
    }
    ~local_folder() { fs::remove_all(path); }
};

std::vector<char> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

constexpr const char PROMPT[] = "remotefs /cache/ufs/> ";

void make_big_file(const fs::path& path) {
    std::vector<char> data(48u << 20);
    std::mt19937 generator(21);
    for (char& c : data) {
        c = static_cast<char>(generator());
    }
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<long>(data.size()));
}

// Ctrl-C during a put ends that transfer, which says how far it got and what
// it left on the board; the session, its root and the file stay, a put -a
// continues it, and the copy that comes back is the original.
TEST(PeerTerminal, CtrlCDuringATransferKeepsTheSession) {
    local_folder local;
    const fs::path big = local.path / "big.bin";
    make_big_file(big);
    terminal_tool tool(local.path);
    size_t at = tool.wait_for(PROMPT, 0);
    ASSERT_NE(at, std::string::npos) << tool.screen();

    tool.type("put " + big.string() + " big.bin\r");
    // The bar on standard error shows the transfer under way.
    at = tool.wait_for_progress(at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    tool.type("\x03");
    at = tool.wait_for("put /cache/ufs/big.bin: interrupted after ", at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    at = tool.wait_for(" of 50331648 bytes (put -a continues it)", at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    at = tool.wait_for(PROMPT, at);
    ASSERT_NE(at, std::string::npos) << tool.screen();

    // At the prompt Ctrl-C drops the line typed so far. Keys go in as a
    // person types them: each after the tool has shown the last, since the
    // terminal delivers Ctrl-C as a signal that may overtake keys not read yet.
    tool.type("rm -r /cache/ufs");
    at = tool.wait_for("rm -r /cache/ufs", at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    tool.type("\x03");
    at = tool.wait_for(PROMPT, at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    tool.type("size big.bin\r");
    at = tool.wait_for("/cache/ufs/big.bin: ", at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    const size_t end = tool.wait_for(" bytes", at);
    ASSERT_NE(end, std::string::npos) << tool.screen();
    const long partial = std::stol(tool.screen().substr(at, end - at - 6));
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, 50331648);

    tool.type("put -a " + big.string() + " big.bin\r");
    at = tool.wait_for("1 file pushed, ", at, 60s);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    at = tool.wait_for(", resumed at byte " + std::to_string(partial), at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    tool.type("get big.bin " + (local.path / "back.bin").string() + "\r");
    at = tool.wait_for("1 file pulled, 50331648 bytes", at, 60s);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    at = tool.wait_for(PROMPT, at);
    tool.type("quit\r");
    EXPECT_EQ(tool.wait_exit(10s), 0) << tool.screen();
    EXPECT_TRUE(read_file(local.path / "back.bin") == read_file(big));
}

// Ctrl-C during a get keeps its partial copy beside the target under a name
// the line gives, whose bytes are the start of the file; reget (get -a)
// continues it, and the whole copy is the original, the partial one gone.
TEST(PeerTerminal, CtrlCDuringAGetKeepsAPartialCopyThatRegetContinues) {
    local_folder local;
    const fs::path ufs = local.path / "root" / "cache" / "ufs";
    fs::create_directories(ufs);
    make_big_file(ufs / "big.bin");
    const fs::path back = local.path / "back.bin";
    const fs::path kept = local.path / ".back.bin.remotefs-partial";
    terminal_tool tool(local.path, {"--root", (local.path / "root").string()});
    size_t at = tool.wait_for(PROMPT, 0);
    ASSERT_NE(at, std::string::npos) << tool.screen();

    tool.type("get big.bin " + back.string() + "\r");
    at = tool.wait_for_progress(at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    tool.type("\x03");
    at = tool.wait_for("get /cache/ufs/big.bin: interrupted after ", at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    at = tool.wait_for(" bytes of 50331648; the partial copy is kept as " + kept.string() +
                           " (get -a continues it); " + back.string() + " was not created",
                       at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    at = tool.wait_for(PROMPT, at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    EXPECT_FALSE(fs::exists(back));
    const std::vector<char> source = read_file(ufs / "big.bin");
    const std::vector<char> partial = read_file(kept);
    ASSERT_GT(partial.size(), 0u);
    ASSERT_LT(partial.size(), source.size());
    EXPECT_TRUE(std::equal(partial.begin(), partial.end(), source.begin()));

    tool.type("reget big.bin " + back.string() + "\r");
    at = tool.wait_for(
        "1 file pulled, " + std::to_string(source.size() - partial.size()) + " bytes in ", at, 60s);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    at = tool.wait_for(", resumed at byte " + std::to_string(partial.size()), at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    at = tool.wait_for(PROMPT, at);
    tool.type("quit\r");
    EXPECT_EQ(tool.wait_exit(10s), 0) << tool.screen();
    EXPECT_TRUE(read_file(back) == source);
    EXPECT_FALSE(fs::exists(kept));
}

// Ctrl-C during a batch ends the transfer under way and the batch, with
// status 130; the lines after it do not run.
TEST(PeerTerminal, CtrlCStopsABatch) {
    local_folder local;
    make_big_file(local.path / "big.bin");
    std::ofstream(local.path / "run.rfs")
        << "put " << (local.path / "big.bin").string() << " big.bin\npwd\n";
    terminal_tool tool(local.path, {"-b", (local.path / "run.rfs").string()});
    size_t at = tool.wait_for_progress(0);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    tool.type("\x03");
    EXPECT_EQ(tool.wait_exit(20s), 130) << tool.screen();
    EXPECT_NE(tool.screen().find("put /cache/ufs/big.bin: interrupted after "), std::string::npos)
        << tool.screen();
    EXPECT_NE(tool.screen().find("the batch was stopped by Ctrl-C"), std::string::npos)
        << tool.screen();
    EXPECT_EQ(tool.screen().find("remotefs> pwd"), std::string::npos) << tool.screen();
}

// What an interrupted put of a batch says of continuing it is true: on the
// tmpfs root the file ends with the run, so the line says that and how to
// keep one; with --root DIR it stays, and the next run's put -a continues it.
TEST(PeerTerminal, AnInterruptedBatchPutSaysTrulyHowToContinue) {
    local_folder local;
    const fs::path big = local.path / "big.bin";
    make_big_file(big);
    const fs::path root = local.path / "root";
    fs::create_directory(root);
    std::ofstream(local.path / "put.rfs") << "put " << big.string() << " big.bin\n";
    std::ofstream(local.path / "resume.rfs") << "put -a " << big.string() << " big.bin\n";
    const struct {
        std::vector<std::string> session;
        std::string hint;
    } cases[] = {
        {{},
         " of 50331648 bytes (this run's root is thrown away when it ends; --root DIR keeps "
         "one for put -a)"},
        {{"--root", root.string()}, " of 50331648 bytes (put -a continues it)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session.empty() ? "tmpfs root" : "--root");
        std::vector<std::string> args = c.session;
        args.insert(args.end(), {"-b", (local.path / "put.rfs").string()});
        terminal_tool tool(local.path, args);
        const size_t at = tool.wait_for_progress(0);
        ASSERT_NE(at, std::string::npos) << tool.screen();
        tool.type("\x03");
        EXPECT_EQ(tool.wait_exit(20s), 130) << tool.screen();
        EXPECT_NE(tool.screen().find("put /cache/ufs/big.bin: interrupted after "),
                  std::string::npos)
            << tool.screen();
        EXPECT_NE(tool.screen().find(c.hint), std::string::npos) << tool.screen();
    }
    terminal_tool again(local.path,
                        {"--root", root.string(), "-b", (local.path / "resume.rfs").string()});
    EXPECT_NE(again.wait_for(", resumed at byte ", 0, 60s), std::string::npos) << again.screen();
    EXPECT_EQ(again.wait_exit(20s), 0) << again.screen();
    EXPECT_TRUE(read_file(root / "cache" / "ufs" / "big.bin") == read_file(big));
}

// Tab completes command names and remote paths (never host ones there), and
// ls prints columns on a terminal.
TEST(PeerTerminal, CompletionAndColumns) {
    local_folder local;
    // Replies may be late on a busy machine; nothing here is about that.
    terminal_tool tool(local.path, {"--timeout", "30000"});
    size_t at = tool.wait_for(PROMPT, 0);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    tool.type("mkdir alpha beta gamma\r");
    at = tool.wait_for(PROMPT, at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    tool.type("pw\t\r");
    at = tool.wait_for("pwd \r\n/cache/ufs/\r\n", at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    // The names sftp and adb users type are command names too.
    for (const auto& [typed, usage] : std::vector<std::pair<std::string, std::string>>{
             {"ren", "usage: rename SOURCE DESTINATION"},
             {"rmd", "usage: rmdir DIR..."},
             {"pus", "usage: push LOCAL... REMOTE"},
             {"pul", "usage: pull [-a] REMOTE... [LOCAL]"},
             {"rep", "usage: reput [-r] LOCAL... [REMOTE]"}}) {
        tool.type(typed + "\t--help\r");
        at = tool.wait_for(usage, at);
        ASSERT_NE(at, std::string::npos) << tool.screen();
        at = tool.wait_for(PROMPT, at);
    }
    tool.type("cd /cache/ufs/be\t\r");
    at = tool.wait_for("remotefs /cache/ufs/beta/> ", at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    tool.type("cd\r");
    at = tool.wait_for(PROMPT, at);
    tool.type("ls\r");
    at = tool.wait_for("alpha  beta   gamma\r\n", at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    tool.type("quit\r");
    EXPECT_EQ(tool.wait_exit(10s), 0) << tool.screen();
}

// Tab inserts names so that the tool's words read them back as one
// operand: blanks, quotes and wildcards escaped (or within the quote the
// user opened), remote and local alike. Each completed line is run, and
// what it did shows that it named the file: cat prints it (x[1].txt, not
// the x1.txt a pattern would match), put copies it.
TEST(PeerTerminal, CompletionEscapesWhatItInserts) {
    local_folder local;
    const fs::path ufs = local.path / "root" / "cache" / "ufs";
    fs::create_directories(ufs);
    for (const auto& [name, text] :
         std::vector<std::pair<std::string, std::string>>{{"a b.txt", "blank"},
                                                          {"it's.txt", "quote"},
                                                          {"x[1].txt", "bracket"},
                                                          {"x1.txt", "plain"},
                                                          {"c\xC2\x9Bq.txt", "c1"},
                                                          {"m\xC2\x9Bx", "mx"},
                                                          {"m\xC2\x9By", "my"}}) {
        std::ofstream(ufs / name) << "<" << text << ">\n";
    }
    fs::create_directories(ufs / "d e");
    std::ofstream(ufs / "d e" / "inner.txt") << "in\n";
    std::ofstream(local.path / "l m.txt") << "local blank\n";
    std::ofstream(local.path / "k[2].txt") << "local bracket\n";
    std::ofstream(local.path / "k2.txt") << "not this one\n";
    terminal_tool tool(local.path,
                       {"--timeout", "30000", "--root", (local.path / "root").string()});
    size_t at = tool.wait_for(PROMPT, 0);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    const std::string here = local.path.string() + "/";
    struct completion_case {
        std::string typed;    // then Tab
        std::string inserted; // what the line shows after it, and no more; then Enter
        std::string shows;    // in the command's output
        std::string copied;   // a put's source, which must arrive whole
    };
    const std::vector<completion_case> cases = {
        {"cat a", "\\ b.txt ", "<blank>", ""},
        {"cat it", "\\'s.txt ", "<quote>", ""},
        {"cat x[", "\\[1\\].txt ", "<bracket>", ""},
        {"cat 'it", "'\\''s.txt' ", "<quote>", ""},
        // A C1 control (U+009B, C2 9B) as ls shows it, never raw.
        {"cat c", "\\xC2\\x9Bq.txt ", "<c1>", ""},
        // A directory takes its '/' and no blank.
        {"ls d", "\\ e/", "inner.txt", ""},
        {"put " + here + "l", "\\ m.txt ", "1 file pushed", "l m.txt"},
        {"put " + here + "k[", "\\[2\\].txt ", "1 file pushed", "k[2].txt"},
        // adb's names know their sides: push's first operand is local,
        // pull's remote.
        {"push " + here + "l", "\\ m.txt ", "push: too few operands", ""},
        {"pull d", "\\ e/", "1 file pulled", "d e/inner.txt"},
    };
    // What a pull copies lands in this test's folder.
    tool.type("lcd " + local.path.string() + "\r");
    at = tool.wait_for(PROMPT, at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    for (const completion_case& c : cases) {
        SCOPED_TRACE(c.typed);
        tool.type(c.typed);
        at = tool.wait_for(c.typed, at);
        ASSERT_NE(at, std::string::npos) << tool.screen();
        tool.type("\t");
        at = tool.wait_for(c.inserted, at);
        ASSERT_NE(at, std::string::npos) << tool.screen();
        const size_t line_end = at;
        tool.type("\r");
        at = tool.wait_for(c.shows, at);
        ASSERT_NE(at, std::string::npos) << tool.screen();
        EXPECT_EQ(tool.screen().compare(line_end, 2, "\r\n"), 0) << tool.screen();
        at = tool.wait_for(PROMPT, at);
        ASSERT_NE(at, std::string::npos) << tool.screen();
        if (!c.copied.empty()) {
            EXPECT_EQ(read_file(ufs / c.copied), read_file(local.path / c.copied));
        }
    }
    // Two names: their common part, then the list of both, escaped alike.
    tool.type("cat m\t");
    at = tool.wait_for("\\xC2\\x9B", at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    tool.type("\t\t");
    at = tool.wait_for("m\\xC2\\x9By", at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    tool.type("x\r");
    at = tool.wait_for("<mx>", at);
    ASSERT_NE(at, std::string::npos) << tool.screen();
    EXPECT_EQ(tool.screen().find("\x9B"), std::string::npos) << tool.screen();
    tool.type("quit\r");
    EXPECT_EQ(tool.wait_exit(10s), 0) << tool.screen();
}

} // namespace
