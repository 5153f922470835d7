// SPDX-License-Identifier: MIT
// Conversations with the real daemon about paths: the SD-card guard as the
// card comes and goes in its mount table, the answers to requests of invalid
// length, emptying a tree, chdir and listing sharing the working directory,
// the listing's idle rule (also against a sync() slower than it), and the
// cases where a named path must not be confused with another (walks,
// undeletable files, moves without both NULs, child paths too long to build).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peer/client.h"
#include "protocol/protocol.h"
#include "tests/e2e/conversation.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

constexpr char NO_CARD[] = "sd card not insert!!!\n\r";
constexpr char BAD_LENGTH[] = "datalen is invalid\n\r";
constexpr char PATH_LENGTH[] = "pathlen is invalid\n\r";

struct conversation : conversation_base {
    // Prepares or inspects the tree the daemon sees; fails the test when
    // the function does not return 0.
    void inside(const std::function<int()>& fn) { ASSERT_EQ(session.run_inside(fn), 0); }
    std::string tree_text(const std::string& dir) {
        return inside_text(session, [dir] { return listing_of(dir); });
    }

    // The handler's own lines for the next request: what the daemon prints
    // after the request's dispatcher line and before the loop's line.
    template <class request_fn>
    std::string lines_of(const std::string& command, request_fn&& request) {
        // The lines of the request before may still be on their way when its
        // reply is in: a tag far from the recent ones marks this request's own.
        const uint8_t tag = static_cast<uint8_t>(client.next_tag() + 128);
        client.set_next_tag(tag);
        const size_t from = session.stdout_text().size();
        request();
        const std::string marker = "fdpos " + std::to_string(tag) + ", req " + command + " cmd\n\r";
        const size_t begin = session.wait_for_stdout(marker, from, std::chrono::seconds(3));
        if (begin == std::string::npos) {
            return "(no dispatcher line)";
        }
        const size_t loop =
            session.wait_for_stdout("rFsi search ret ", begin, std::chrono::seconds(3));
        if (loop == std::string::npos) {
            return "(no loop line)";
        }
        return session.stdout_text().substr(begin,
                                            loop - begin - std::string("rFsi search ret ").size());
    }

    // Every entry path below dir, sorted, with its kind: "d", "f", "l" or "o".
    static std::string listing_of(const std::string& dir) {
        std::set<std::string> lines;
        for (auto it = fs::recursive_directory_iterator(dir);
             it != fs::recursive_directory_iterator(); ++it) {
            const fs::file_status status = it->symlink_status();
            const char* kind = fs::is_symlink(status)        ? "l"
                               : fs::is_directory(status)    ? "d"
                               : fs::is_regular_file(status) ? "f"
                                                             : "o";
            lines.insert(it->path().lexically_relative(dir).string() + " " + kind);
        }
        std::string out;
        for (const std::string& line : lines) {
            out += line + "\n";
        }
        return out;
    }
};

int write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return out ? 0 : 1;
}

peer::bytes text(const std::string& s) {
    return peer::bytes(s.begin(), s.end());
}

// ---- the SD-card guard -------------------------------------------------------------

TEST(Paths, TheCardGuardFollowsTheMountTableAsTheCardComesAndGoes) {
    conversation talk;
    // No card: the SD root is a plain directory, and every path on it is refused.
    EXPECT_EQ(talk.lines_of("find", [&] { EXPECT_FALSE(talk.client.find("/media/sdcard/").ok()); }),
              NO_CARD);
    EXPECT_FALSE(talk.client.mkdir("/media/sdcard/photos").ok());
    EXPECT_EQ(talk.tree_text("/media/sdcard"), "");
    // The directory itself, without its slash, is not under the SD root.
    EXPECT_TRUE(talk.client.find("/media/sdcard").ok());

    talk.session.insert_card("8m");
    EXPECT_TRUE(talk.client.mkdir("/media/sdcard/photos").ok());
    EXPECT_EQ(
        talk.lines_of("find", [&] { EXPECT_TRUE(talk.client.find("/media/sdcard/photos").ok()); }),
        "");
    const auto card = talk.client.statfs("/media/sdcard/");
    ASSERT_TRUE(card.ok());
    EXPECT_EQ(card.value.blocks * card.value.bsize, 8u << 20);

    talk.session.eject_card();
    EXPECT_EQ(
        talk.lines_of("stat", [&] { EXPECT_FALSE(talk.client.stat("/media/sdcard/photos").ok()); }),
        NO_CARD);

    // Mounts on a child or a parent of the card directory are no card.
    talk.inside([] {
        fs::create_directories("/media/sdcard/sub");
        return mount("tmpfs", "/media/sdcard/sub", "tmpfs", 0, nullptr);
    });
    EXPECT_EQ(
        talk.lines_of("find", [&] { EXPECT_FALSE(talk.client.find("/media/sdcard/sub").ok()); }),
        NO_CARD);
    talk.inside([] {
        if (umount2("/media/sdcard/sub", MNT_DETACH) != 0 ||
            mount("tmpfs", "/media", "tmpfs", 0, nullptr) != 0) {
            return 1;
        }
        fs::create_directories("/media/sdcard/x");
        return 0;
    });
    EXPECT_EQ(
        talk.lines_of("find", [&] { EXPECT_FALSE(talk.client.find("/media/sdcard/x").ok()); }),
        NO_CARD);
    // Other spellings of a place on the card are not under the SD root.
    EXPECT_TRUE(talk.client.find("/media//sdcard/x").ok());
    EXPECT_TRUE(talk.client.find("/media/./sdcard/x").ok());
}

// ---- invalid lengths -----------------------------------------------------------------

TEST(Paths, EveryPathCommandAnswersAnInvalidLengthItsOwnWay) {
    conversation talk;
    struct length_case {
        uint8_t cmd;
        const char* word;
        bool answered;
        peer::bytes data; // of the reply
    };
    const length_case cases[] = {
        {RFS_CMD_PATH_FSIZE, "fsize", true, {0xFF, 0xFF, 0xFF, 0xFF}},
        {RFS_CMD_STATFS, "statfs", false, {}},
        {RFS_CMD_STAT, "stat", false, {}},
        {RFS_CMD_REMOVE, "remove", false, {}},
        {RFS_CMD_LIST, "list", true, peer::bytes(RFS_LIST_ENTRY_SIZE, 0)},
        {RFS_CMD_FIND, "find", true, {}},
        {RFS_CMD_CHDIR, "chdir", true, {0}},
        {RFS_CMD_MKDIR, "mkdir", true, {}},
    };
    for (const length_case& c : cases) {
        for (const size_t length : {size_t{0}, size_t{129}}) {
            SCOPED_TRACE(std::string(c.word) + " with " + std::to_string(length) + " bytes");
            const peer::bytes request(length, 'a');
            const std::string lines = talk.lines_of(c.word, [&] {
                if (c.answered) {
                    const peer::packet_fields reply =
                        talk.client.request(c.cmd, talk.client.next_tag(), request);
                    EXPECT_EQ(reply.status, RFS_STATUS_FAILED);
                    EXPECT_EQ(reply.data, c.data);
                } else {
                    // The service answers in milliseconds: a short quiet wait
                    // shows that no reply follows the "OK".
                    const auto usual = talk.client.reply_timeout();
                    talk.client.set_reply_timeout(std::chrono::milliseconds(400));
                    talk.client.request_unanswered(c.cmd, talk.client.next_tag(), request);
                    talk.client.set_reply_timeout(usual);
                }
            });
            EXPECT_EQ(lines, BAD_LENGTH);
        }
    }
    // Move has a layout of its own: no data, or paths without their NULs.
    const std::string cases_of_move[][2] = {{"", BAD_LENGTH},
                                            {std::string(129, 'a'), PATH_LENGTH},
                                            {std::string("a\0b", 3), PATH_LENGTH}};
    for (const auto& c : cases_of_move) {
        SCOPED_TRACE(c[0].size());
        EXPECT_EQ(talk.lines_of("move",
                                [&] {
                                    const peer::packet_fields reply = talk.client.request(
                                        RFS_CMD_MOVE, talk.client.next_tag(), text(c[0]));
                                    EXPECT_EQ(reply.status, RFS_STATUS_FAILED);
                                    EXPECT_TRUE(reply.data.empty());
                                }),
                  c[1]);
    }
}

// ---- remove --------------------------------------------------------------------------

TEST(Paths, RemoveEmptiesTheNamedTreeAndKeepsLinksFifosAndTheDirectory) {
    conversation talk;
    talk.inside([] {
        fs::create_directories("/cache/ufs/tree/sub/deeper");
        fs::create_directories("/data/acdb/kept");
        int failed = write_file("/cache/ufs/tree/a", "a") + write_file("/cache/ufs/tree/b", "b") +
                     write_file("/cache/ufs/tree/sub/c", "c") +
                     write_file("/cache/ufs/tree/sub/deeper/d", "d") +
                     write_file("/data/acdb/kept/file", "target");
        fs::create_directory_symlink("/data/acdb/kept", "/cache/ufs/tree/to_dir");
        fs::create_symlink("/data/acdb/kept/file", "/cache/ufs/tree/to_file");
        failed += mkfifo("/cache/ufs/tree/fifo", 0600) != 0;
        return failed;
    });
    EXPECT_EQ(
        talk.lines_of("remove", [&] { EXPECT_TRUE(talk.client.remove("/cache/ufs/tree/*").ok()); }),
        "");
    EXPECT_EQ(talk.tree_text("/cache/ufs/tree"), "fifo o\nto_dir l\nto_file l\n");
    EXPECT_EQ(talk.tree_text("/data/acdb/kept"), "file f\n") << "links are never followed";

    // A link named by itself is kept; a dangling one is not found.
    EXPECT_TRUE(talk.client.remove("/cache/ufs/tree/to_file").ok());
    talk.inside([] { return fs::is_symlink("/cache/ufs/tree/to_file") ? 0 : 1; });
    talk.inside([] {
        fs::create_symlink("/nowhere", "/cache/ufs/tree/dangling");
        return 0;
    });
    EXPECT_EQ(
        talk.lines_of("remove", [&] { EXPECT_FALSE(talk.client.remove("tree/dangling").ok()); }),
        "file: tree/dangling not found\n\r");
}

TEST(Paths, RemoveReportsANamedFileItCannotDeleteAndSkipsChildPathsTooLongToBuild) {
    conversation talk;
    talk.inside([] {
        fs::create_directories("/cache/ufs/ro");
        if (mount("tmpfs", "/cache/ufs/ro", "tmpfs", 0, nullptr) != 0)
            return 1;
        if (write_file("/cache/ufs/ro/f", "f") != 0)
            return 1;
        return mount(nullptr, "/cache/ufs/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
    });
    EXPECT_EQ(talk.lines_of("remove", [&] { EXPECT_FALSE(talk.client.remove("ro/f").ok()); }),
              "file: ro/f delete failed\n\r");
    EXPECT_TRUE(talk.client.remove("ro/*").ok())
        << "failures beneath the named directory are not told";
    EXPECT_EQ(talk.tree_text("/cache/ufs/ro"), "f f\n");

    // "/cache/ufs/deep/" and a 200-character name: 216 characters; below it
    // names of 38 characters still fit the 255 of a child path, longer ones
    // are neither removed nor descended into.
    const std::string middle(200, 'm');
    const std::string fits(38, 'f'), too_long(39, 'f'), too_long_dir(39, 's');
    talk.inside([&] {
        const std::string dir = "/cache/ufs/deep/" + middle;
        fs::create_directories(dir + "/" + too_long_dir);
        return write_file(dir + "/" + fits, "fits") + write_file(dir + "/" + too_long, "too long") +
               write_file(dir + "/" + too_long_dir + "/x", "never reached") +
               write_file("/cache/ufs/deep/after", "removed");
    });
    EXPECT_TRUE(talk.client.remove("/cache/ufs/deep").ok());
    EXPECT_EQ(talk.tree_text("/cache/ufs/deep"), middle + " d\n" + middle + "/" + too_long +
                                                     " f\n" + middle + "/" + too_long_dir + " d\n" +
                                                     middle + "/" + too_long_dir + "/x f\n");
}

// The daemon's peak resident memory in KiB, -1 when it cannot be read.
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// A chain of 125 directories, each with a file, costs the walk no more memory
// than a tree one level deep: the walk goes 120 levels down (as far as the
// 255-character rule lets it) holding a descriptor per level and nothing
// that grows with the depth. The tree one level deep comes first, so what
// every remove touches once (the walk's buffers, code, the reply) is in the
// peak already when the chain is removed.
TEST(Paths, RemoveOfADeepChainTakesNoMoreMemoryThanOfAShallowTree) {
    conversation talk;
    // "/cache/ufs/deep" is 15 characters; the directory at level k is 15 + 2k.
    std::string chain = "/cache/ufs/deep";
    std::vector<std::string> levels;
    for (int k = 1; k <= 125; ++k) {
        chain += "/d";
        levels.push_back(chain);
    }
    talk.inside([&] {
        fs::create_directories(levels.back());
        fs::create_directories("/cache/ufs/shallow/d");
        int failed = 0;
        for (int i = 0; i < 400; ++i) {
            failed += write_file("/cache/ufs/shallow/d/f" + std::to_string(i), "f");
        }
        for (int i = 0; i < 5; ++i) {
            failed += write_file("/cache/ufs/shallow/g" + std::to_string(i), "g");
        }
        for (const std::string& level : levels) {
            failed += write_file(level + "/f", "f");
        }
        return failed;
    });
    const pid_t daemon = talk.session.daemon_pid();
    EXPECT_TRUE(talk.client.remove("/cache/ufs/shallow").ok());
    EXPECT_EQ(talk.tree_text("/cache/ufs/shallow"), "");
    const long shallow = peak_kib(daemon);
    EXPECT_TRUE(talk.client.remove("/cache/ufs/deep").ok());
    const long deep = peak_kib(daemon);
    talk.inside([&] {
        // Level 120 (255 characters) is the deepest the walk enters; its
        // file's path and those below are too long for it.
        return (access((levels[118] + "/f").c_str(), F_OK) != 0 &&
                access((levels[119] + "/f").c_str(), F_OK) == 0)
                   ? 0
                   : 1;
    });
    ASSERT_GT(shallow, 0);
    // A directory stream per level (the C library's 32 KiB each) showed as
    // some 300 KiB more at 120 levels; a few pages of slack are left for what
    // the kernel counts besides.
    EXPECT_LE(deep - shallow, 32) << "peak KiB after the shallow tree " << shallow
                                  << ", after the deep chain " << deep;
}

// ---- move ------------------------------------------------------------------------------

TEST(Paths, MoveRenamesWithinAFileSystemOnly) {
    conversation talk;
    talk.inside([] {
        return write_file("/cache/ufs/draft", "text") + write_file("/cache/ufs/final", "old");
    });
    EXPECT_TRUE(talk.client.move("draft", "final").ok());
    EXPECT_EQ(talk.client.path_fsize("final").value, 4);
    EXPECT_FALSE(talk.client.find("draft").ok());
    EXPECT_EQ(talk.lines_of("move", [&] { EXPECT_FALSE(talk.client.move("draft", "final").ok()); }),
              "file: draft not found\n\r");
    talk.session.insert_card();
    EXPECT_EQ(
        talk.lines_of("move",
                      [&] { EXPECT_FALSE(talk.client.move("final", "/media/sdcard/final").ok()); }),
        "file: move final /media/sdcard/final failed\n\r");
    EXPECT_EQ(talk.client.path_fsize("/cache/ufs/final").value, 4) << "nothing is copied";
}

// ---- chdir and list share the working directory ------------------------------------------

TEST(Paths, ChdirMovesTheWorkingDirectoryAndEveryListSetsItBack) {
    conversation talk;
    talk.inside([] {
        fs::create_directories("/cache/ufs/sub");
        return write_file("/cache/ufs/sub/here", "12345");
    });
    const auto moved = talk.client.chdir("sub");
    EXPECT_TRUE(moved.ok());
    EXPECT_EQ(moved.value, "/cache/ufs/sub/");
    EXPECT_EQ(talk.client.path_fsize("here").value, 5);

    const auto first = talk.client.list_next("/cache/ufs/sub");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value.name, "here");
    EXPECT_EQ(first.value.size, 5u);
    EXPECT_EQ(talk.lines_of("find", [&] { EXPECT_FALSE(talk.client.find("here").ok()); }),
              "file: here not found\n\r")
        << "the list set the working directory back to /cache/ufs/";
    EXPECT_TRUE(talk.client.find("sub/here").ok());

    const auto root = talk.client.chdir("/");
    EXPECT_TRUE(root.ok());
    EXPECT_EQ(root.value, "//");
    EXPECT_TRUE(talk.client.find("cache/ufs/sub/here").ok());
}

TEST(Paths, AWalkIdleForMoreThanASecondStartsAgain) {
    conversation talk;
    talk.inside([] {
        fs::create_directories("/cache/ufs/w");
        return write_file("/cache/ufs/w/one", "1") + write_file("/cache/ufs/w/two", "22");
    });
    const auto first = talk.client.list_next("/cache/ufs/w");
    ASSERT_TRUE(first.ok());
    const auto second = talk.client.list_next("/cache/ufs/w");
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second.value.name, first.value.name);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string lines = talk.lines_of("list", [&] {
        const auto again = talk.client.list_next("/cache/ufs/w");
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again.value.name, first.value.name);
    });
    EXPECT_EQ(
        lines.rfind("time too long befor last list\n\rnew list: /cache/ufs/w\n\rls :tv_sec ", 0),
        0u)
        << shown(lines);
}

// Every sync() of the daemon takes 1.5 s (the wrapper holds it), longer than
// the walk's idle limit, and the client asks for each next entry at once:
// the walk goes on, each name comes once, and it ends. (Before, the idle time
// counted the sync() the service runs for each list request itself, and every
// request after the first started the walk again.)
TEST(Paths, SLOW_AWalkOutlivesASyncSlowerThanItsIdleLimit) {
    sandbox::session_options options = daemon_options();
    options.wrapper.insert(options.wrapper.begin(), {REMOTEFS_SLOW_SYNC_WRAPPER, "1500"});
    // The root answers sync() itself unless told to pass it on, and its
    // answer comes before the wrapper could hold the call.
    options.host_sync = true;
    sandbox::daemon_session session(options);
    peer::client client(session.channel(), std::chrono::seconds(20));
    client.set_idle_hook([&session] { session.stdout_text(); });
    ASSERT_EQ(session.run_inside([] {
        fs::create_directories("/cache/ufs/w");
        return write_file("/cache/ufs/w/one", "1") + write_file("/cache/ufs/w/two", "22") +
               write_file("/cache/ufs/w/three", "333");
    }),
              0);
    std::vector<std::string> names;
    for (int step = 0; step < 6; ++step) {
        const auto entry = client.list_next("/cache/ufs/w");
        ASSERT_TRUE(entry.ok());
        if (entry.value.name.empty()) {
            break;
        }
        names.push_back(entry.value.name);
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"one", "two", "three"}));
    EXPECT_EQ(names.size(), 3u) << "each name once, then the end";
    const std::string log = session.stdout_text();
    EXPECT_EQ(log.find("time too long befor last list"), std::string::npos) << shown(log);
}

TEST(Paths, AWalkReportsItsOwnEntriesWhateverElseIsNamedMeanwhile) {
    conversation talk;
    talk.inside([] {
        fs::create_directories("/cache/ufs/a");
        fs::create_directories("/cache/ufs/b");
        fs::create_directories("/cache/ufs/other/a");
        return write_file("/cache/ufs/a/one", "1") + write_file("/cache/ufs/a/two", "22") +
               write_file("/cache/ufs/b/only", "333") +
               write_file("/cache/ufs/other/a/one", std::string(100, 'x')) +
               write_file("/cache/ufs/other/a/two", std::string(200, 'x'));
    });
    // Another directory named during a walk starts that directory's walk.
    ASSERT_TRUE(talk.client.list_next("a").ok());
    const auto other = talk.client.list_next("b");
    EXPECT_EQ(other.value.name, "only");
    EXPECT_TRUE(talk.client.list_next("b").value.end_of_walk());

    // The same text after a chdir continues the walk of the directory it
    // opened, with that directory's sizes, not those of other/a.
    const auto one = talk.client.list_next("a");
    ASSERT_TRUE(talk.client.chdir("other").ok());
    const auto two = talk.client.list_next("a");
    ASSERT_TRUE(one.ok() && two.ok());
    EXPECT_EQ(std::set<std::string>({one.value.name, two.value.name}),
              std::set<std::string>({"one", "two"}));
    for (const auto& entry : {one.value, two.value}) {
        EXPECT_EQ(entry.size, entry.name == "one" ? 1u : 2u) << entry.name;
    }
    EXPECT_TRUE(talk.client.list_next("a").value.end_of_walk());
}

} // namespace
