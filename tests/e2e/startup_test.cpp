// SPDX-License-Identifier: MIT
// Start-up and the main loop of the real daemon binary: the storage roots and
// working directory it prepares, the open attempts when its channel is
// missing, the loop's time-out, and one exchange of raw bytes. Tests named
// SLOW_ wait out the daemon's own timers (10 and 15 s).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;
using clock_type = std::chrono::steady_clock;

constexpr const char* STORAGE_ROOTS[] = {"/cache/ufs", "/media/sdcard", "/data/acdb"};

// A code without handler: acknowledged, then nothing more (origin 0x10, tag 3).
const byte_string UNHANDLED_FRAME = hex_bytes("F5 00 08 F5 01 10 14 00 03 00 00 00 28 F6");
// A find of the one-byte path "x" with tag 3, and the reply for a missing file.
const byte_string FIND_FRAME = hex_bytes("F5 00 09 F5 01 10 11 00 03 00 00 00 78 9D F6");
const std::string FIND_MISSING_ANSWER = "4F 4B F5 00 08 F5 01 11 11 FF 03 00 00 00 25 F6";

const std::string TIME_OUT_LINE = "function: main, line: 306,  time out \n";
const std::string TRY_AGAIN_LINE = "start morvash-remotefs failed, try again...\n\r";
const std::string GAVE_UP_LINE = "start morvash-remotefs failed!!!\n\r";

// "<path> dir 0700", "<path> file 0644" or "<path> missing", one line.
std::string describe_path(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return path + " missing\n";
    }
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const char* type = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other";
    return path + " " + type + " " + mode + "\n";
}

std::string describe_paths(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& path : paths) {
        out += describe_path(path);
    }
    return out;
}

// Seen from inside the root, where the daemon is process 1.
std::string daemon_cwd() {
    char target[256];
    const ssize_t got = readlink("/proc/1/cwd", target, sizeof target - 1);
    return "cwd " +
           (got < 0 ? std::string("unreadable") : std::string(target, static_cast<size_t>(got))) +
           "\n";
}

std::vector<std::string> storage_roots() {
    return {std::begin(STORAGE_ROOTS), std::end(STORAGE_ROOTS)};
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A directory of this test on the host that the daemon gets as its "/".
class host_root_dir {
  public:
    host_root_dir() {
        char name[] = "/tmp/remotefs-e2e-root-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = name;
    }
    ~host_root_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    void make_dir(const std::string& relative, mode_t mode) const {
        const std::string full = path_ + "/" + relative;
        std::filesystem::create_directories(full);
        chmod(full.c_str(), mode);
    }
    // Every entry below the directory, relative, sorted.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
            names.push_back(std::filesystem::relative(entry.path(), path_).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    std::string path_;
};

TEST(StartUp, CreatesTheStorageRootsWithMode0700AndWorksInCacheUfs) {
    sandbox::daemon_session session(daemon_options());
    // Once the loop has answered a read, the preparation before it is done.
    ASSERT_EQ(hex_text(exchange(session, UNHANDLED_FRAME)), "4F 4B");
    EXPECT_EQ(inside_text(session, [] { return describe_paths(storage_roots()) + daemon_cwd(); }),
              "/cache/ufs dir 0700\n"
              "/media/sdcard dir 0700\n"
              "/data/acdb dir 0700\n"
              "cwd /cache/ufs\n");
}

TEST(StartUp, InAUserRootCreatesOnlyTheMissingRootsAndLeavesNoScaffolding) {
    host_root_dir root;
    root.make_dir("cache/ufs", 0755);
    std::ofstream(root.path() + "/cache/ufs/kept") << "kept";
    root.make_dir("data/acdb", 0750);
    root.make_dir("media", 0755);

    sandbox::session_options options = daemon_options();
    options.root_dir = root.path();
    {
        sandbox::daemon_session session(options);
        ASSERT_EQ(hex_text(exchange(session, UNHANDLED_FRAME)), "4F 4B");
        EXPECT_EQ(
            inside_text(session, [] { return describe_paths(storage_roots()) + daemon_cwd(); }),
            "/cache/ufs dir 0755\n"
            "/media/sdcard dir 0700\n"
            "/data/acdb dir 0750\n"
            "cwd /cache/ufs\n");
    }
    // What the root needed as mount points is gone again; the daemon's work stays.
    EXPECT_EQ(root.listing(),
              (std::vector<std::string>{"cache", "cache/ufs", "cache/ufs/kept", "data", "data/acdb",
                                        "media", "media/sdcard"}));
}

TEST(StartUp, SLOW_WithoutChannelFiveAttemptsThenStatus255AndNothingPrepared) {
    sandbox::session_options options = daemon_options();
    options.with_channel = false;
    const auto start = clock_type::now();
    sandbox::daemon_session session(options);

    // Each message follows its pause of 1, 2, 3, 4 and 5 seconds.
    const double expected_at[] = {1, 3, 6, 10, 15};
    size_t from = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string line = attempt < 4 ? "try again...\n" : "failed!!!\n";
        from = session.wait_for_stdout(line, from, 20s);
        ASSERT_NE(from, std::string::npos)
            << "attempt " << attempt + 1 << "; log: " << shown(session.stdout_text());
        const double at = seconds_since(start);
        EXPECT_GT(at, expected_at[attempt] - 0.3) << "attempt " << attempt + 1;
        EXPECT_LT(at, expected_at[attempt] + 2.0) << "attempt " << attempt + 1;
        if (attempt == 0) {
            // Between attempts nothing is prepared yet and it works where it started.
            EXPECT_EQ(
                inside_text(session, [] { return describe_paths(storage_roots()) + daemon_cwd(); }),
                "/cache/ufs missing\n/media/sdcard missing\n/data/acdb missing\ncwd /\n");
        }
    }
    EXPECT_EQ(session.wait_exit(5s), 255);
    EXPECT_EQ(shown(session.stdout_text()), shown(TRY_AGAIN_LINE + TRY_AGAIN_LINE + TRY_AGAIN_LINE +
                                                  TRY_AGAIN_LINE + GAVE_UP_LINE));
    EXPECT_EQ(session.stderr_text(), "");
    EXPECT_EQ(inside_text(session, [] { return describe_paths(storage_roots()); }),
              "/cache/ufs missing\n/media/sdcard missing\n/data/acdb missing\n");
}

TEST(MainLoop, SLOW_TimeOutIsReportedAndAPendingFrameSurvivesIt) {
    sandbox::daemon_session session(daemon_options());
    const byte_string head(FIND_FRAME.begin(), FIND_FRAME.begin() + 9);
    const byte_string rest(FIND_FRAME.begin() + 9, FIND_FRAME.end());

    EXPECT_EQ(hex_text(exchange(session, head)), "") << "a pending frame is not acknowledged";
    EXPECT_NE(session.stdout_text().find("rFsi search ret 8\n"), std::string::npos);
    const auto pending_since = clock_type::now();
    ASSERT_NE(session.wait_for_stderr(TIME_OUT_LINE, 0, 15s), std::string::npos)
        << "stderr: " << shown(session.stderr_text());
    EXPECT_GT(seconds_since(pending_since), 9.5);
    EXPECT_EQ(session.stderr_text().substr(0, TIME_OUT_LINE.size()), TIME_OUT_LINE);

    const size_t before_rest = session.stdout_text().size(); // up to "ret 8\n"
    const byte_string answer = exchange(session, rest);
    EXPECT_EQ(hex_text(answer), FIND_MISSING_ANSWER);
    // The rest completes the frame: no "need pending again", straight to it.
    const std::string after = session.stdout_text().substr(before_rest);
    const std::string completed = "\rrFs svc got frame, resp\n\rfdpos 3, req find cmd\n\r";
    EXPECT_EQ(shown(after.substr(0, completed.size())), shown(completed));
    EXPECT_NE(after.find("rFsi search ret 0\n"), std::string::npos) << shown(after);
}

TEST(MainLoop, AFrameWithoutHandlerIsAcknowledgedAndNothingMore) {
    sandbox::daemon_session session(daemon_options());
    EXPECT_EQ(hex_text(exchange(session, UNHANDLED_FRAME)), "4F 4B");
    EXPECT_EQ(shown(session.stdout_text()),
              shown("rFs svc got frame, resp\n\rrFsi search ret 0\n"));
}

TEST(MainLoop, AFindExchangeEndToEndInRawBytes) {
    sandbox::daemon_session session(daemon_options());
    EXPECT_EQ(hex_text(exchange(session, FIND_FRAME)), FIND_MISSING_ANSWER);
    EXPECT_EQ(shown(session.stdout_text()),
              shown("rFs svc got frame, resp\n\rfdpos 3, req find cmd\n\rfile: x not found\n\r"
                    "rFsi search ret 0\n"));
}

} // namespace
