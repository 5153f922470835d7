// SPDX-License-Identifier: MIT
// The C client's file layer (client/rfs_file.h) against the real daemon in its
// throw-away root, over the channel's pty through a transport that can lose,
// spoil or hold back bytes as a real link does.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/rfs_client.h"
#include "client/rfs_file.h"
#include "sandbox/daemon_session.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The pty master as the client's transport, with faults: each byte either
// way is dropped or changed with the chance `one_in` (0: a clean link), by a
// seeded generator so a failure can be run again; and, once armed, the
// reply to the next full-size request is held back for `hold`.
struct faulty_link {
    sandbox::daemon_session* session;
    uint32_t one_in = 0;
    std::mt19937 random{20};
    uint32_t faults = 0;
    uint32_t flushes = 0; // frames' worth of zeros the client wrote
    size_t zeros = 0;     // the bytes of writes of zeros alone (the flushes, in pieces)
    int waits_asked = 0;  // reads asked to wait (a timeout_ms above 0)
    bool hold_armed = false;
    std::chrono::milliseconds hold{0};
    steady::time_point held_until{};

    uint32_t writes = 0;        // frames written, fences and flushes too
    bool sum_kept_once = false; // the next long frame gets two bytes changed, its sum kept
    bool lose_once = false;     // the next long frame is lost whole

    bool fault() { return one_in != 0 && random() % one_in == 0; }
    // Drops or changes bytes of `bytes` in place; returns the count kept.
    size_t spoil(uint8_t* bytes, size_t count) {
        size_t kept = 0;
        for (size_t i = 0; i < count; ++i) {
            if (!fault()) {
                bytes[kept++] = bytes[i];
                continue;
            }
            ++faults;
            if (random() % 2 == 0) {
                bytes[kept++] = static_cast<uint8_t>(bytes[i] ^ (1u + random() % 255u));
            }
        }
        return kept;
    }
};

int32_t faulty_write(void* user, const uint8_t* bytes, size_t count) {
    auto* link = static_cast<faulty_link*>(user);
    std::vector<uint8_t> frame(bytes, bytes + count);
    ++link->writes;
    if (link->lose_once && count > 100) {
        link->lose_once = false;
        return static_cast<int32_t>(count);
    }
    if (link->sum_kept_once && count > 100) {
        // Two data bytes change by +1 and -1: the 8-bit sum cannot see it.
        link->sum_kept_once = false;
        ++frame[40];
        --frame[41];
    }
    if (std::all_of(frame.begin(), frame.end(), [](uint8_t byte) { return byte == 0; })) {
        link->zeros += count;
        link->flushes = static_cast<uint32_t>(link->zeros / RFS_MAX_FRAME_SIZE);
    }
    frame.resize(link->spoil(frame.data(), frame.size()));
    if (link->hold_armed && count > 1000) {
        link->hold_armed = false;
        link->held_until = steady::now() + link->hold;
    }
    // One write per frame, as the board's channel delivers it.
    if (!frame.empty() && write(link->session->channel(), frame.data(), frame.size()) < 0) {
        return -1;
    }
    return static_cast<int32_t>(count);
}

int32_t faulty_read(void* user, uint8_t* buffer, size_t room, uint32_t timeout_ms) {
    auto* link = static_cast<faulty_link*>(user);
    link->waits_asked += timeout_ms > 0 ? 1 : 0;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The daemon's log is kept read: a full log pty would block its replies.
        link->session->stdout_text();
        if (steady::now() >= link->held_until) {
            pollfd wait{link->session->channel(), POLLIN, 0};
            const int ready = poll(&wait, 1, timeout_ms == 0 ? 0 : 5);
            if (ready > 0 && (wait.revents & POLLIN) != 0) {
                const ssize_t got = read(link->session->channel(), buffer, room);
                if (got < 0 && errno != EAGAIN && errno != EINTR) {
                    return -1;
                }
                const size_t kept = got > 0 ? link->spoil(buffer, static_cast<size_t>(got)) : 0;
                if (kept > 0) {
                    return static_cast<int32_t>(kept);
                }
            }
        } else if (timeout_ms != 0) {
            std::this_thread::sleep_for(1ms);
        }
        if (steady::now() >= deadline) {
            return 0;
        }
    }
}

uint32_t steady_ms(void*) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now().time_since_epoch())
            .count());
}

struct file_talk {
    sandbox::daemon_session session{e2e::daemon_options()};
    faulty_link link{&session};
    rfs_client client{};
    rfs_files files{};

    explicit file_talk(uint32_t timeout_ms = 2000) {
        const rfs_transport transport{&link, faulty_write, faulty_read, steady_ms,
                                      0,     nullptr,      nullptr};
        EXPECT_EQ(rfs_init(&client, &transport), RFS_OK);
        rfs_set_timeout(&client, timeout_ms);
        EXPECT_EQ(rfs_files_start(&files, &client), 0);
    }
    // A file's bytes as the daemon's file system has them.
    std::string inside(const std::string& path) {
        return e2e::inside_text(session, [path] {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            return text.str();
        });
    }
};

uint8_t pattern_byte(size_t offset) {
    return static_cast<uint8_t>(offset * 131u + (offset >> 8));
}

std::string pattern(size_t from, size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<char>(pattern_byte(from + i));
    }
    return bytes;
}

const uint32_t create_flags = RFS_OPEN_RDWR | RFS_OPEN_CREAT | RFS_OPEN_TRUNC;

// A result as a message shows it: its number and its name.
std::string result_name(int result) {
    return std::to_string(result) + " (" + rfs_file_result_name(result) + ")";
}

// The file layer names its own codes, each apart, and hands every other
// value to the core's names: a core code its name, any other the core's
// "unknown".
TEST(FileLayer, NamesItsResultsAndTheCoresOnes) {
    const struct {
        int result;
        const char* name;
    } own[] = {
        {RFS_FILE_EXIST, "exists"},
        {RFS_FILE_NO_FILE, "no file"},
        {RFS_FILE_NO_PATH, "no path"},
        {RFS_FILE_NO_CARD, "no card"},
        {RFS_FILE_IS_DIRECTORY, "is directory"},
        {RFS_FILE_DENIED, "denied"},
        {RFS_FILE_TOO_MANY, "too many"},
        {RFS_FILE_BAD_HANDLE, "bad handle"},
        {RFS_FILE_RESTARTED, "restarted"},
        {RFS_FILE_MISMATCH, "mismatch"},
    };
    std::set<std::string> names;
    for (int result = RFS_MORE; result >= RFS_WALK_LOST; --result) {
        names.insert(rfs_result_name(result));
    }
    for (const auto& code : own) {
        const std::string name = rfs_file_result_name(code.result);
        EXPECT_EQ(name, code.name) << code.result;
        EXPECT_TRUE(names.insert(name).second) << code.result << ": " << name << " twice";
    }
    EXPECT_EQ(names.count("unknown"), 0u);

    for (int result = RFS_MORE; result >= RFS_WALK_LOST; --result) {
        EXPECT_STREQ(rfs_file_result_name(result), rfs_result_name(result)) << result;
    }
    const std::string unknown = rfs_result_name(-1000);
    for (const int result : {RFS_WALK_LOST - 1, RFS_FILE_EXIST + 1, RFS_FILE_MISMATCH - 1,
                             RFS_MORE + 1, INT_MIN, INT_MAX}) {
        EXPECT_EQ(rfs_file_result_name(result), unknown) << result;
    }
}

// Any size in one call, in packet-sized chunks; each file keeps its own
// position, and a seek is this side's until the next read or write.
TEST(FileLayer, ReadsWritesAndSeeksOfAnySize) {
    file_talk talk;
    rfs_files* files = &talk.files;
    const int a = rfs_file_open(files, "/cache/ufs/a.bin", create_flags, 0644);
    const int b = rfs_file_open(files, "/cache/ufs/b.bin", create_flags, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_NE(a, b);
    const std::string data = pattern(0, 5000);
    ASSERT_EQ(rfs_file_write(files, a, data.data(), data.size()), 5000);
    ASSERT_EQ(rfs_file_write(files, b, "second", 6), 6);
    ASSERT_EQ(rfs_file_write(files, a, "tail", 4), 4) << "at a's own position";

    EXPECT_EQ(rfs_file_seek(files, a, 1000, RFS_WHENCE_SET), 1000);
    char got[3000];
    ASSERT_EQ(rfs_file_read(files, a, got, sizeof got), 3000);
    EXPECT_EQ(std::string(got, sizeof got), data.substr(1000, 3000));
    EXPECT_EQ(rfs_file_seek(files, a, -500, RFS_WHENCE_CUR), 3500);
    ASSERT_EQ(rfs_file_read(files, a, got, 100), 100);
    EXPECT_EQ(std::string(got, 100), data.substr(3500, 100));
    EXPECT_EQ(rfs_file_seek(files, a, -4, RFS_WHENCE_END), 5000);
    ASSERT_EQ(rfs_file_read(files, a, got, sizeof got), 4) << "short at the end";
    EXPECT_EQ(std::string(got, 4), "tail");
    EXPECT_EQ(rfs_file_read(files, a, got, sizeof got), 0) << "the end of the file";
    EXPECT_EQ(rfs_file_seek(files, a, -1, RFS_WHENCE_SET), RFS_BAD_ARGUMENT);
    EXPECT_EQ(rfs_file_seek(files, b, 0, RFS_WHENCE_CUR), 6) << "b's position is its own";

    ASSERT_EQ(rfs_file_close(files, a), RFS_OK);
    ASSERT_EQ(rfs_file_close(files, b), RFS_OK);
    EXPECT_EQ(rfs_file_read(files, a, got, 1), RFS_FILE_BAD_HANDLE) << "closed";
    EXPECT_EQ(rfs_file_close(files, b), RFS_FILE_BAD_HANDLE);
    EXPECT_EQ(talk.inside("/cache/ufs/a.bin"), data + "tail");
    EXPECT_EQ(talk.inside("/cache/ufs/b.bin"), "second");

    // An append file's writes go to the end, whatever was read before.
    const int log = rfs_file_open(files, "/cache/ufs/b.bin", RFS_OPEN_RDWR | RFS_OPEN_APPEND, 0);
    ASSERT_GE(log, 0);
    ASSERT_EQ(rfs_file_read(files, log, got, 3), 3);
    ASSERT_EQ(rfs_file_write(files, log, " line", 5), 5);
    EXPECT_EQ(rfs_file_seek(files, log, 0, RFS_WHENCE_CUR), 11);
    ASSERT_EQ(rfs_file_close(files, log), RFS_OK);
    EXPECT_EQ(talk.inside("/cache/ufs/b.bin"), "second line");
    EXPECT_EQ(talk.files.retried, 0u) << "a clean link sends nothing again";
}

// Why the service refused, told by follow-up queries, each with its code.
TEST(FileLayer, RefusalsGetTheirReasons) {
    file_talk talk;
    rfs_files* files = &talk.files;
    ASSERT_EQ(rfs_file_mkdir(files, "/cache/ufs/dir"), RFS_OK);
    const int made = rfs_file_open(files, "/cache/ufs/dir/there", create_flags, 0644);
    ASSERT_GE(made, 0);
    ASSERT_EQ(rfs_file_close(files, made), RFS_OK);

    struct refusal {
        const char* what;
        int result;
        int wanted;
    };
    const refusal cases[] = {
        {"open of a missing file", rfs_file_open(files, "/cache/ufs/none", RFS_OPEN_RDONLY, 0),
         RFS_FILE_NO_FILE},
        {"create in a missing directory",
         rfs_file_open(files, "/cache/ufs/nodir/f", create_flags, 0644), RFS_FILE_NO_PATH},
        {"exclusive create of a file that exists",
         rfs_file_open(files, "/cache/ufs/dir/there",
                       RFS_OPEN_WRONLY | RFS_OPEN_CREAT | RFS_OPEN_EXCL, 0644),
         RFS_FILE_EXIST},
        {"open for writing of a directory",
         rfs_file_open(files, "/cache/ufs/dir", RFS_OPEN_WRONLY, 0), RFS_FILE_IS_DIRECTORY},
        {"create on the card with no card in",
         rfs_file_open(files, "/media/sdcard/photo.jpg", create_flags, 0644), RFS_FILE_NO_CARD},
        {"mkdir of a directory that exists", rfs_file_mkdir(files, "/cache/ufs/dir"),
         RFS_FILE_EXIST},
        {"mkdir in a missing directory", rfs_file_mkdir(files, "/cache/ufs/nodir/sub"),
         RFS_FILE_NO_PATH},
        {"mkdir on the card with no card in", rfs_file_mkdir(files, "/media/sdcard/d"),
         RFS_FILE_NO_CARD},
        {"remove of a missing file", rfs_file_remove(files, "/cache/ufs/none"), RFS_FILE_NO_FILE},
    };
    for (const refusal& c : cases) {
        EXPECT_EQ(c.result, c.wanted)
            << c.what << ": " << result_name(c.result) << ", wanted " << result_name(c.wanted);
    }
    talk.session.insert_card();
    const int on_card = rfs_file_open(files, "/media/sdcard/photo.jpg", create_flags, 0644);
    EXPECT_GE(on_card, 0) << "with the card in: " << result_name(on_card);
    EXPECT_EQ(rfs_file_close(files, on_card), RFS_OK);

    // Remove empties a directory and keeps it.
    ASSERT_EQ(rfs_file_remove(files, "/cache/ufs/dir"), RFS_OK);
    rfs_stat_record record{};
    EXPECT_EQ(rfs_file_stat(files, "/cache/ufs/dir", &record), RFS_OK);
    EXPECT_EQ(rfs_file_stat(files, "/cache/ufs/dir/there", &record), RFS_FAILED);
}

TEST(FileLayer, TheTableHasItsLimit) {
    file_talk talk;
    std::vector<int> open;
    for (int i = 0; i < RFS_FILE_MAX_OPEN; ++i) {
        open.push_back(rfs_file_open(&talk.files, "/cache/ufs/many", create_flags, 0644));
        ASSERT_GE(open.back(), 0);
    }
    EXPECT_EQ(rfs_file_open(&talk.files, "/cache/ufs/many", create_flags, 0644), RFS_FILE_TOO_MANY);
    for (const int bad : {-1, RFS_FILE_MAX_OPEN, 1000}) {
        EXPECT_EQ(rfs_file_write(&talk.files, bad, "x", 1), RFS_FILE_BAD_HANDLE) << bad;
    }
    for (const int file : open) {
        EXPECT_EQ(rfs_file_close(&talk.files, file), RFS_OK);
    }
}

// A firmware reset leaves the service's descriptors open: the table, in
// memory the reset spares, lists them, and the next run's start closes them.
TEST(FileLayer, TheNextRunClosesWhatAResetLeftOpen) {
    file_talk talk;
    const int first = rfs_file_open(&talk.files, "/cache/ufs/one", create_flags, 0644);
    const int second = rfs_file_open(&talk.files, "/cache/ufs/two", create_flags, 0644);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const int32_t fds[] = {talk.files.file[first].fd, talk.files.file[second].fd};

    // The reset: a fresh client context on the same link, the table as it was.
    rfs_client after_reset{};
    const rfs_transport transport{&talk.link, faulty_write, faulty_read, steady_ms,
                                  0,          nullptr,      nullptr};
    ASSERT_EQ(rfs_init(&after_reset, &transport), RFS_OK);
    EXPECT_EQ(rfs_files_start(&talk.files, &after_reset), 2);
    for (const int32_t fd : fds) {
        EXPECT_EQ(rfs_close(&after_reset, fd), RFS_FAILED) << "descriptor " << fd << " is closed";
    }
    EXPECT_EQ(rfs_files_start(&talk.files, &after_reset), 0) << "nothing left to close";
}

// The reset came while a request of the earlier run was out: its reply
// waits on the link. The next run's start closes both descriptors and says
// so, none of its closes taking that reply for its answer.
TEST(FileLayer, TheNextRunsStartTakesNoReplyOfTheEarlierRun) {
    file_talk talk;
    const int first = rfs_file_open(&talk.files, "/cache/ufs/one", create_flags, 0644);
    const int second = rfs_file_open(&talk.files, "/cache/ufs/two", create_flags, 0644);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const int32_t fds[] = {talk.files.file[first].fd, talk.files.file[second].fd};
    ASSERT_EQ(rfs_start_descriptor(&talk.client, RFS_CMD_FSIZE, fds[0]), RFS_MORE);
    ASSERT_EQ(rfs_poll(&talk.client), RFS_MORE); // the request went out
    std::this_thread::sleep_for(100ms);          // and its reply came

    rfs_client after_reset{};
    const rfs_transport transport{&talk.link, faulty_write, faulty_read, steady_ms,
                                  0,          nullptr,      nullptr};
    ASSERT_EQ(rfs_init(&after_reset, &transport), RFS_OK);
    EXPECT_EQ(rfs_files_start(&talk.files, &after_reset), 2) << "both closed";
    for (const int32_t fd : fds) {
        EXPECT_EQ(rfs_close(&after_reset, fd), RFS_FAILED) << "descriptor " << fd << " is closed";
    }
}

// The file layer shared by two tasks (host threads here) through the
// transport's lock hooks: each opens, appends a record to and closes a file
// of its own, over and over, so that their opens and closes cross. Each
// file must hold exactly its task's records, and no descriptor may be left
// open on the service. A bounded count of rounds by default;
// REMOTEFS_TWO_TASK_SECONDS=30 runs them for that long instead.
struct locked_link {
    faulty_link* link;
    std::mutex mutex;
};

TEST(FileLayer, TwoTasksShareTheTable) {
    file_talk talk;
    locked_link shared{&talk.link, {}};
    const rfs_transport transport{
        &shared,
        [](void* user, const uint8_t* bytes, size_t count) {
            return faulty_write(static_cast<locked_link*>(user)->link, bytes, count);
        },
        [](void* user, uint8_t* buffer, size_t room, uint32_t timeout_ms) {
            return faulty_read(static_cast<locked_link*>(user)->link, buffer, room, timeout_ms);
        },
        steady_ms,
        0,
        [](void* user) { static_cast<locked_link*>(user)->mutex.lock(); },
        [](void* user) { static_cast<locked_link*>(user)->mutex.unlock(); }};
    ASSERT_EQ(rfs_init(&talk.client, &transport), RFS_OK);
    ASSERT_EQ(rfs_files_start(&talk.files, &talk.client), 0);
    // The service hands out the lowest free number: one left open shows.
    const int probe = rfs_file_open(&talk.files, "/cache/ufs/probe", create_flags, 0644);
    ASSERT_GE(probe, 0);
    const int32_t lowest = talk.files.file[probe].fd;
    ASSERT_EQ(rfs_file_close(&talk.files, probe), RFS_OK);

    const char* seconds_text = std::getenv("REMOTEFS_TWO_TASK_SECONDS");
    const long seconds = seconds_text != nullptr ? std::atol(seconds_text) : 0;
    const auto until = steady::now() + std::chrono::seconds(seconds);
    const int rounds = 500;
    struct task_result {
        std::string model;
        std::string failure;
        int calls = 0;
    } results[2];
    const auto task = [&](int number) {
        task_result& mine = results[number];
        const std::string path = "/cache/ufs/task" + std::to_string(number);
        for (int round = 0; seconds > 0 ? steady::now() < until : round < rounds; ++round) {
            const int file =
                rfs_file_open(&talk.files, path.c_str(),
                              RFS_OPEN_WRONLY | RFS_OPEN_CREAT | RFS_OPEN_APPEND, 0644);
            // Now and then a record of more than one packet.
            std::string record =
                "task " + std::to_string(number) + " round " + std::to_string(round) + "\n";
            if (round % 16 == 5) {
                record += std::string(2000 + static_cast<size_t>(number) * 333,
                                      static_cast<char>('a' + number));
            }
            const int32_t written =
                file < 0 ? file : rfs_file_write(&talk.files, file, record.data(), record.size());
            const int closed = file < 0 ? file : rfs_file_close(&talk.files, file);
            mine.calls += 3;
            if (file < 0 || written != static_cast<int32_t>(record.size()) || closed != RFS_OK) {
                mine.failure = "round " + std::to_string(round) + ": open " + result_name(file) +
                               ", write " + result_name(written) + ", close " + result_name(closed);
                return;
            }
            mine.model += record;
        }
    };
    std::thread first(task, 0);
    std::thread second(task, 1);
    first.join();
    second.join();
    for (int number = 0; number < 2; ++number) {
        SCOPED_TRACE("task " + std::to_string(number));
        EXPECT_EQ(results[number].failure, "");
        EXPECT_TRUE(talk.inside("/cache/ufs/task" + std::to_string(number)) ==
                    results[number].model)
            << "the file holds its task's records, each once, in order";
    }
    const int after = rfs_file_open(&talk.files, "/cache/ufs/probe", create_flags, 0644);
    ASSERT_GE(after, 0);
    EXPECT_EQ(talk.files.file[after].fd, lowest) << "a descriptor left open on the service";
    std::printf("two tasks on one table: %d and %d calls of the file layer, %s\n", results[0].calls,
                results[1].calls,
                seconds > 0 ? (std::to_string(seconds) + " s").c_str()
                            : "a bounded count of rounds");
}

// A service that lost the descriptors (it restarted) is seen two ways: a
// descriptor refused and gone, or a new open handed a number the table holds.
// Every file of the table is then closed for its caller.
TEST(FileLayer, AServiceThatLostItsDescriptorsClosesEveryFile) {
    file_talk talk;
    rfs_files* files = &talk.files;
    const int a = rfs_file_open(files, "/cache/ufs/a", create_flags, 0644);
    const int b = rfs_file_open(files, "/cache/ufs/b", create_flags, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // As a restart does: the service forgets them.
    ASSERT_EQ(rfs_close(&talk.client, files->file[a].fd), RFS_OK);
    ASSERT_EQ(rfs_close(&talk.client, files->file[b].fd), RFS_OK);
    char byte;
    EXPECT_EQ(rfs_file_read(files, a, &byte, 1), RFS_FILE_RESTARTED);
    EXPECT_EQ(rfs_file_write(files, b, "x", 1), RFS_FILE_RESTARTED) << "b is closed too";
    EXPECT_EQ(rfs_file_close(files, a), RFS_OK);
    EXPECT_EQ(rfs_file_close(files, b), RFS_OK);

    const int c = rfs_file_open(files, "/cache/ufs/c", create_flags, 0644);
    ASSERT_GE(c, 0);
    const int32_t c_fd = files->file[c].fd;
    ASSERT_EQ(rfs_close(&talk.client, c_fd), RFS_OK);
    const int d = rfs_file_open(files, "/cache/ufs/d", create_flags, 0644);
    ASSERT_GE(d, 0);
    ASSERT_EQ(files->file[d].fd, c_fd) << "the service hands out the lowest number again";
    EXPECT_EQ(rfs_file_write(files, c, "x", 1), RFS_FILE_RESTARTED) << "never d's descriptor";
    EXPECT_EQ(rfs_file_write(files, d, "d", 1), 1);
    EXPECT_EQ(rfs_file_close(files, d), RFS_OK);
    EXPECT_EQ(talk.inside("/cache/ufs/c"), "");
    EXPECT_EQ(talk.inside("/cache/ufs/d"), "d");
}

// A seek to the end of a file whose descriptor the service lost is seen as
// the restart it is, as with every call that talks to the service; a seek
// before the start of a file that is there is a plain refusal.
TEST(FileLayer, ASeekFromTheEndTellsARestartFromARefusal) {
    file_talk talk;
    rfs_files* files = &talk.files;
    const int file = rfs_file_open(files, "/cache/ufs/end", create_flags, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(rfs_file_write(files, file, "0123456789", 10), 10);
    EXPECT_EQ(rfs_file_seek(files, file, -4, RFS_WHENCE_END), 6);
    EXPECT_EQ(rfs_file_seek(files, file, -20, RFS_WHENCE_END), RFS_FAILED) << "before the start";
    char byte = 0;
    EXPECT_EQ(rfs_file_read(files, file, &byte, 1), 1) << "the file is still open";
    ASSERT_EQ(rfs_close(&talk.client, files->file[file].fd), RFS_OK); // as a restart does
    EXPECT_EQ(rfs_file_seek(files, file, 0, RFS_WHENCE_END), RFS_FILE_RESTARTED);
    EXPECT_EQ(rfs_file_close(files, file), RFS_OK);
}

// rename, with and without the check that the destination does not exist
// (the service's move replaces it), and the refusals as the other path
// commands tell them.
TEST(FileLayer, RenameReplacesOnlyWhenAllowed) {
    file_talk talk;
    rfs_files* files = &talk.files;
    const auto make = [&](const char* path, const char* text) {
        const int file = rfs_file_open(files, path, create_flags, 0644);
        ASSERT_GE(file, 0) << path;
        ASSERT_EQ(rfs_file_write(files, file, text, std::strlen(text)),
                  static_cast<int32_t>(std::strlen(text)));
        ASSERT_EQ(rfs_file_close(files, file), RFS_OK);
    };
    make("/cache/ufs/a", "A");
    make("/cache/ufs/b", "B");
    EXPECT_EQ(rfs_file_rename(files, "/cache/ufs/a", "/cache/ufs/b", RFS_RENAME_NO_REPLACE),
              RFS_FILE_EXIST);
    EXPECT_EQ(talk.inside("/cache/ufs/a"), "A") << "the source stays";
    EXPECT_EQ(talk.inside("/cache/ufs/b"), "B") << "the destination stays";
    EXPECT_EQ(rfs_file_rename(files, "/cache/ufs/a", "/cache/ufs/c", RFS_RENAME_NO_REPLACE),
              RFS_OK);
    EXPECT_EQ(talk.inside("/cache/ufs/c"), "A");
    rfs_stat_record record{};
    EXPECT_EQ(rfs_file_stat(files, "/cache/ufs/a", &record), RFS_FAILED) << "the source is gone";
    EXPECT_EQ(rfs_file_rename(files, "/cache/ufs/c", "/cache/ufs/b", 0), RFS_OK);
    EXPECT_EQ(talk.inside("/cache/ufs/b"), "A") << "replaced, as the service's move does";
    EXPECT_EQ(rfs_file_rename(files, "/cache/ufs/none", "/cache/ufs/d", 0), RFS_FILE_NO_FILE);
    EXPECT_EQ(rfs_file_rename(files, "/cache/ufs/b", "/cache/ufs/no/dir/d", 0), RFS_FILE_DENIED)
        << "a destination the service cannot make";
    EXPECT_EQ(rfs_file_rename(nullptr, "/cache/ufs/b", "/cache/ufs/d", 0), RFS_BAD_ARGUMENT);
}

// truncate, sync, size and tell: the size and the position come without an
// exchange once known, and follow this handle's writes and truncates.
TEST(FileLayer, TruncateSyncSizeAndTell) {
    file_talk talk;
    rfs_files* files = &talk.files;
    const int file = rfs_file_open(files, "/cache/ufs/sized", create_flags, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(rfs_file_write(files, file, pattern(0, 3000).data(), 3000), 3000);
    EXPECT_EQ(rfs_file_size(files, file), 3000) << "asked once";
    uint32_t writes = talk.link.writes;
    EXPECT_EQ(rfs_file_size(files, file), 3000);
    EXPECT_EQ(rfs_file_tell(files, file), 3000);
    EXPECT_EQ(talk.link.writes, writes) << "size and tell known: no exchange";
    EXPECT_EQ(rfs_file_truncate(files, file, 1000), RFS_OK);
    EXPECT_EQ(talk.inside("/cache/ufs/sized"), pattern(0, 1000));
    EXPECT_EQ(rfs_file_tell(files, file), 3000) << "a truncate moves no position";
    EXPECT_EQ(rfs_file_seek(files, file, 1000, RFS_WHENCE_SET), 1000);
    ASSERT_EQ(rfs_file_write(files, file, pattern(1000, 500).data(), 500), 500);
    writes = talk.link.writes;
    EXPECT_EQ(rfs_file_size(files, file), 1500) << "grown by the write";
    EXPECT_EQ(rfs_file_tell(files, file), 1500);
    EXPECT_EQ(talk.link.writes, writes);
    EXPECT_EQ(rfs_file_sync(files, file), RFS_OK);
    EXPECT_EQ(rfs_file_truncate(files, file, 0x80000000u), RFS_FAILED) << "beyond what fits";
    EXPECT_EQ(rfs_file_tell(files, RFS_FILE_MAX_OPEN), RFS_FILE_BAD_HANDLE);
    // A descriptor the service lost: each of them says so.
    ASSERT_EQ(rfs_close(&talk.client, files->file[file].fd), RFS_OK);
    EXPECT_EQ(rfs_file_sync(files, file), RFS_FILE_RESTARTED);
    EXPECT_EQ(rfs_file_truncate(files, file, 0), RFS_FILE_RESTARTED);
    EXPECT_EQ(rfs_file_close(files, file), RFS_OK);
}

// A write whose frame the link changes in two bytes that keep its 8-bit sum:
// the service takes it and writes the wrong bytes, and says it wrote them
// all. The verify finds it; a range written right verifies.
TEST(FileLayer, VerifyFindsWhatTheSumLetThrough) {
    file_talk talk;
    rfs_files* files = &talk.files;
    const int file = rfs_file_open(files, "/cache/ufs/checked", create_flags, 0644);
    ASSERT_GE(file, 0);
    const std::string first = pattern(0, 1200);
    ASSERT_EQ(rfs_file_write(files, file, first.data(), first.size()), 1200);
    EXPECT_EQ(rfs_file_verify(files, file), RFS_OK);
    EXPECT_EQ(rfs_file_tell(files, file), 1200) << "the position stays";
    talk.link.sum_kept_once = true;
    const std::string second = pattern(1200, 1200);
    ASSERT_EQ(rfs_file_write(files, file, second.data(), second.size()), 1200)
        << "the service reports every byte written";
    EXPECT_FALSE(talk.link.sum_kept_once) << "the frame was spoilt";
    EXPECT_FALSE(talk.inside("/cache/ufs/checked") == first + second) << "the wrong bytes landed";
    EXPECT_EQ(rfs_file_verify(files, file), RFS_FILE_MISMATCH);
    EXPECT_EQ(rfs_file_verify(files, file), RFS_FILE_MISMATCH) << "until written again";
    // Written again where it belongs: it verifies, and the file is whole.
    ASSERT_EQ(rfs_file_seek(files, file, 1200, RFS_WHENCE_SET), 1200);
    ASSERT_EQ(rfs_file_write(files, file, second.data(), second.size()), 1200);
    EXPECT_EQ(rfs_file_verify(files, file), RFS_OK);
    EXPECT_TRUE(talk.inside("/cache/ufs/checked") == first + second);
    // A shorter file than was written (cut behind this handle's back).
    ASSERT_EQ(rfs_file_write(files, file, first.data(), 100), 100);
    ASSERT_EQ(rfs_ftrunc(&talk.client, files->file[file].fd, 2450), RFS_OK);
    EXPECT_EQ(rfs_file_verify(files, file), RFS_FILE_MISMATCH);
    EXPECT_EQ(rfs_file_close(files, file), RFS_OK);
}

// A directory reader over a tree, with a reader of each subdirectory opened
// inside its loop: the service keeps one walk, so the outer one is taken
// over each time and must go on where it was, each entry once.
TEST(FileLayer, ADirectoryReaderSurvivesANestedWalk) {
    file_talk talk;
    rfs_files* files = &talk.files;
    const std::set<std::string> top{"a", "b", "c", "file"};
    ASSERT_EQ(rfs_file_mkdir(files, "/cache/ufs/tree"), RFS_OK);
    for (const std::string& name : top) {
        const std::string path = "/cache/ufs/tree/" + name;
        if (name == "file") {
            ASSERT_EQ(rfs_file_close(files, rfs_file_open(files, path.c_str(), create_flags, 0644)),
                      RFS_OK);
            continue;
        }
        ASSERT_EQ(rfs_file_mkdir(files, path.c_str()), RFS_OK);
        for (const char* inner : {"x", "y"}) {
            const std::string file = path + "/" + inner;
            ASSERT_EQ(rfs_file_close(files, rfs_file_open(files, file.c_str(), create_flags, 0644)),
                      RFS_OK);
        }
    }
    std::multiset<std::string> outer_seen;
    std::multiset<std::string> inner_seen;
    rfs_dir outer{};
    rfs_list_entry entry{};
    ASSERT_EQ(rfs_dir_open(files, &outer, "/cache/ufs/tree"), RFS_OK);
    // Bounded: a walk that starts again without end fails here, not hangs.
    for (int step = 0; step < 20; ++step) {
        ASSERT_EQ(rfs_dir_read(files, &outer, &entry), RFS_OK);
        if (entry.name_length == 0) {
            break;
        }
        const std::string name = entry.name;
        outer_seen.insert(name);
        if (name == "file") {
            continue;
        }
        const std::string path = "/cache/ufs/tree/" + name;
        rfs_dir inner{};
        rfs_list_entry inner_entry{};
        ASSERT_EQ(rfs_dir_open(files, &inner, path.c_str()), RFS_OK);
        while (rfs_dir_read(files, &inner, &inner_entry) == RFS_OK &&
               inner_entry.name_length != 0) {
            inner_seen.insert(name + "/" + inner_entry.name);
        }
    }
    EXPECT_EQ(outer_seen, std::multiset<std::string>(top.begin(), top.end()));
    EXPECT_EQ(inner_seen, (std::multiset<std::string>{"a/x", "a/y", "b/x", "b/y", "c/x", "c/y"}));
}

// The write's "OK" and reply come later than the time-out: the write landed.
// Sending it again (the plain client's retry for no acknowledgement) would
// write it twice; the file layer asks the service's position first.
TEST(FileLayer, ALateAnswerNeverMakesAWriteTwice) {
    file_talk talk(300);
    const int log = rfs_file_open(&talk.files, "/cache/ufs/late.log",
                                  RFS_OPEN_WRONLY | RFS_OPEN_CREAT | RFS_OPEN_APPEND, 0644);
    ASSERT_GE(log, 0);
    const std::string data = pattern(0, 1200);
    talk.link.hold = 600ms;
    talk.link.hold_armed = true;
    EXPECT_EQ(rfs_file_write(&talk.files, log, data.data(), data.size()), 1200);
    EXPECT_FALSE(talk.link.hold_armed) << "the reply was held back";
    EXPECT_GT(talk.files.retried, 0u) << "the late answer made an exchange be sent again";
    EXPECT_EQ(rfs_file_close(&talk.files, log), RFS_OK);
    const std::string written = talk.inside("/cache/ufs/late.log");
    EXPECT_EQ(written.size(), data.size()) << "written once";
    EXPECT_TRUE(written == data);
}

// A write whose request the link loses whole never reaches the service: the
// layer learns from the position that nothing landed, sends it again, and
// reports every byte written, once.
TEST(FileLayer, ALostWriteIsMadeAgain) {
    file_talk talk(300);
    const int file = rfs_file_open(&talk.files, "/cache/ufs/lost.bin", create_flags, 0644);
    ASSERT_GE(file, 0);
    const std::string data = pattern(0, 1200);
    talk.link.lose_once = true;
    EXPECT_EQ(rfs_file_write(&talk.files, file, data.data(), data.size()), 1200);
    EXPECT_FALSE(talk.link.lose_once) << "the request was lost";
    EXPECT_GT(talk.files.retried, 0u);
    EXPECT_EQ(rfs_file_close(&talk.files, file), RFS_OK);
    EXPECT_TRUE(talk.inside("/cache/ufs/lost.bin") == data) << "written once, whole";
}

// The non-blocking read and write: a write whose chunk the link loses whole
// and a read over a link that drops or changes bytes are made again by
// the file layer's rules (the write only after its position said it did not
// land), all through rfs_file_poll, and no read of the transport is ever
// asked to wait. The position, the written range a verify checks and the
// file itself come out as the blocking calls leave them.
TEST(FileLayer, ReadsAndWritesStepWithoutWaiting) {
    file_talk talk(300);
    const int file = rfs_file_open(&talk.files, "/cache/ufs/poll.bin", create_flags, 0644);
    ASSERT_GE(file, 0) << result_name(file);
    const std::string data = pattern(0, 5000);
    auto run = [&](rfs_file_transfer& transfer, int32_t result) {
        const auto give_up = steady::now() + 30s;
        while (result == RFS_MORE && steady::now() < give_up) {
            std::this_thread::sleep_for(1ms); // the superloop's other work
            result = rfs_file_poll(&talk.files, &transfer);
        }
        return result;
    };
    talk.link.waits_asked = 0;
    rfs_file_transfer transfer{};
    talk.link.lose_once = true;
    const int32_t started = rfs_file_start_write(&talk.files, &transfer, file, data.data(), 5000);
    EXPECT_EQ(started, RFS_MORE);
    EXPECT_EQ(run(transfer, started), 5000);
    EXPECT_FALSE(talk.link.lose_once) << "a chunk was lost";
    EXPECT_EQ(rfs_file_poll(&talk.files, &transfer), 5000) << "the end, again";
    EXPECT_EQ(rfs_file_tell(&talk.files, file), 5000);
    const uint32_t retried = talk.files.retried;
    EXPECT_GT(retried, 0u);

    EXPECT_EQ(rfs_file_seek(&talk.files, file, 100, RFS_WHENCE_SET), 100);
    std::string back(4900, '\0');
    talk.link.one_in = 500; // (seeded: the same bytes are lost on every run)
    EXPECT_EQ(run(transfer, rfs_file_start_read(&talk.files, &transfer, file, back.data(), 4900)),
              4900);
    talk.link.one_in = 0;
    EXPECT_GT(talk.link.faults, 0u);
    EXPECT_GT(talk.files.retried, retried);
    EXPECT_TRUE(back == data.substr(100)) << "read back as written";
    EXPECT_EQ(rfs_file_tell(&talk.files, file), 5000);
    EXPECT_EQ(talk.link.waits_asked, 0) << "no read was asked to wait";

    EXPECT_EQ(rfs_file_verify(&talk.files, file), RFS_OK) << "the range written, once";
    EXPECT_EQ(rfs_file_start_write(&talk.files, &transfer, file, data.data(), 0), 0)
        << "nothing to write: done at once";
    EXPECT_EQ(rfs_file_read(&talk.files, file, back.data(), 0), 0) << "the blocking read alike";
    EXPECT_EQ(rfs_file_close(&talk.files, file), RFS_OK);
    EXPECT_TRUE(talk.inside("/cache/ufs/poll.bin") == data) << "written once, whole";
    EXPECT_EQ(rfs_file_poll(&talk.files, nullptr), RFS_BAD_ARGUMENT);
    EXPECT_EQ(rfs_file_start_read(&talk.files, &transfer, 3, back.data(), 1), RFS_FILE_BAD_HANDLE);
}

// 256 KiB written to an append file (where a write made twice would show) and
// read back through the file layer, over a clean link and over one that drops
// or changes one byte in a thousand each way.
TEST(FileLayer, SLOW_QuarterMegabyteOverALinkThatLosesBytes) {
    const size_t size = 256 * 1024;
    const std::string data = pattern(0, size);
    std::chrono::milliseconds taken[2]{};
    for (const uint32_t one_in : {0u, 1000u}) {
        // Each loss costs a time-out or two (three when the service held a
        // frame: the fence, the flush, the fence again), so the lossy run's
        // time-out is short. One that a busy machine overruns only makes an
        // exchange be sent again: the file is still compared whole.
        file_talk talk(one_in == 0 ? 2000 : 30);
        talk.link.one_in = one_in;
        // A seed whose faults include no two changes in one frame that keep
        // its 8-bit sum (the verified run below is about those): the faults
        // follow the bytes the client writes, so a change in how it writes
        // (the flush in pieces) can call for another.
        talk.link.random.seed(1);
        const auto start = steady::now();
        const int file =
            rfs_file_open(&talk.files, "/cache/ufs/bulk.bin",
                          RFS_OPEN_RDWR | RFS_OPEN_CREAT | RFS_OPEN_TRUNC | RFS_OPEN_APPEND, 0644);
        ASSERT_GE(file, 0) << result_name(file);
        ASSERT_EQ(rfs_file_write(&talk.files, file, data.data(), data.size()),
                  static_cast<int32_t>(size));
        ASSERT_EQ(rfs_file_seek(&talk.files, file, 0, RFS_WHENCE_SET), 0);
        std::string back(size, '\0');
        ASSERT_EQ(rfs_file_read(&talk.files, file, back.data(), size), static_cast<int32_t>(size));
        EXPECT_TRUE(back == data) << "read back as written";
        // On a lossy link a close may end unknown: the descriptor is forgotten.
        const int closed = rfs_file_close(&talk.files, file);
        EXPECT_TRUE(closed == RFS_OK || closed == RFS_POSITION_UNKNOWN) << result_name(closed);
        taken[one_in != 0] =
            std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start);
        EXPECT_TRUE(talk.inside("/cache/ufs/bulk.bin") == data)
            << "the file holds each byte once, in place";
        std::printf("file layer, 256 KiB each way, %s: %lld ms, %u bytes dropped or changed, %u "
                    "exchanges sent again, %u flushes of the line\n",
                    one_in == 0 ? "clean link" : "one byte in 1000 lost or changed",
                    static_cast<long long>(taken[one_in != 0].count()), talk.link.faults,
                    talk.files.retried, talk.link.flushes);
    }
    std::printf("the faulty link took %.1f times the clean link's time\n",
                taken[0].count() == 0 ? 0.0
                                      : static_cast<double>(taken[1].count()) /
                                            static_cast<double>(taken[0].count()));
}

// 256 KiB written in pieces of 16 KiB over the link that drops or changes
// one byte in a thousand each way, where now and then two changes in one
// frame keep its 8-bit sum. With a verify after each piece (the piece
// written again on a mismatch) the file ends identical; without, one verify
// of the whole file at the end reports a mismatch exactly when a changed
// byte got through (twice in a row: a read back the link spoils the same way
// can differ once).
TEST(FileLayer, SLOW_QuarterMegabyteVerifiedOverALinkThatChangesBytes) {
    const size_t size = 256 * 1024;
    const size_t piece = 16 * 1024;
    const std::string data = pattern(0, size);
    for (const bool verified : {true, false}) {
        SCOPED_TRACE(verified ? "a verify after each piece" : "one verify at the end");
        file_talk talk;
        const char* path = "/cache/ufs/noisy.bin";
        const int file = rfs_file_open(&talk.files, path, create_flags, 0644);
        ASSERT_GE(file, 0) << result_name(file);
        // Short, as for the lossy run above; the open had the default.
        rfs_set_timeout(&talk.client, 30);
        talk.link.random.seed(2);
        talk.link.one_in = 1000;
        const auto start = steady::now();
        unsigned mismatches = 0;
        for (size_t at = 0; at < size; at += piece) {
            for (int attempt = 0;; ++attempt) {
                ASSERT_LT(attempt, 20) << "piece at " << at;
                ASSERT_EQ(
                    rfs_file_seek(&talk.files, file, static_cast<int32_t>(at), RFS_WHENCE_SET),
                    static_cast<int32_t>(at));
                ASSERT_EQ(rfs_file_write(&talk.files, file, data.data() + at, piece),
                          static_cast<int32_t>(piece));
                if (!verified) {
                    break;
                }
                const int checked = rfs_file_verify(&talk.files, file);
                if (checked == RFS_OK) {
                    break;
                }
                // A read back that the link lost (on a busy machine the 30 ms
                // run out more often) found nothing: the piece goes again.
                ASSERT_LT(checked, 0) << result_name(checked);
                mismatches += checked == RFS_FILE_MISMATCH ? 1u : 0u;
            }
        }
        int whole = RFS_OK;
        if (!verified) {
            // Asked again while the link loses the read back (its answer is
            // then no verdict), and once more after a mismatch.
            for (int tries = 0; tries < 2; tries += whole == RFS_FILE_MISMATCH ? 1 : 0) {
                int lost = 0;
                do {
                    whole = rfs_file_verify(&talk.files, file);
                } while (whole != RFS_OK && whole != RFS_FILE_MISMATCH && ++lost < 20);
                if (whole != RFS_FILE_MISMATCH) {
                    break;
                }
            }
            EXPECT_TRUE(whole == RFS_OK || whole == RFS_FILE_MISMATCH) << result_name(whole);
        }
        const auto taken =
            std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start);
        talk.link.one_in = 0;
        rfs_set_timeout(&talk.client, 2000);
        const int closed = rfs_file_close(&talk.files, file);
        EXPECT_TRUE(closed == RFS_OK || closed == RFS_POSITION_UNKNOWN) << result_name(closed);
        const std::string landed = talk.inside(path);
        if (verified) {
            EXPECT_TRUE(landed == data) << "the file ends identical";
        } else {
            EXPECT_EQ(whole == RFS_FILE_MISMATCH, landed != data)
                << "the verify reports a mismatch exactly when the file differs";
        }
        std::printf("256 KiB in 16 KiB pieces, %s: %lld ms, %u bytes dropped or changed, %u "
                    "exchanges sent again, %u mismatches found and written again, the file %s "
                    "(verify at the end: %s)\n",
                    verified ? "a verify after each piece" : "no verify until the end",
                    static_cast<long long>(taken.count()), talk.link.faults, talk.files.retried,
                    mismatches, landed == data ? "identical" : "differs",
                    verified ? "-" : rfs_file_result_name(whole));
    }
}

} // namespace
