// SPDX-License-Identifier: MIT
// The directory listing in-process: the walk through the one cursor, its
// idle rule, the list_entry record, the working directory set back to the
// ufs root, and the two rules that keep entries true to the walk: the entry
// is looked up in the walked directory, and a request naming another
// directory starts that directory's walk.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "paths/listing.h"
#include "protocol/records.h"
#include "tests/unit/clock_stand_ins.h"
#include "tests/unit/paths_fixture.h"

namespace {

using namespace paths_test;

// Joins without a separator, so it relies on SCRATCH ending in a slash: scratch("a") comes out as
// /cache/ufs/t/a.
std::string scratch(const std::string& name) {
    return std::string(SCRATCH) + name;
}

// The names of dir in the order readdir yields them, "." and ".." left out.
std::vector<std::string> walk_order(const std::string& dir) {
    // The service's walk is compared with this second, independent stream. That works while the
    // directory stays unchanged between the two, so a test creates its files first and takes the
    // order afterwards.
    std::vector<std::string> out;
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr) {
        // ASSERT_ macros need a function returning void, so a failed open is recorded with
        // ADD_FAILURE and the caller gets an empty list.
        ADD_FAILURE() << "cannot open " << dir;
        return out;
    }
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            out.push_back(name);
        }
    }
    closedir(stream);
    return out;
}

// AT_SYMLINK_NOFOLLOW stamps a symlink itself and not its target, which lets a test give the two
// different times. The ASSERT_ leaves this helper alone; the calling test runs on with the failure
// recorded.
void set_mtime(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A decoded list reply. The name stays as the raw field, so a test can check the zero padding and
// a name that fills the field without a terminator.
struct entry_fields {
    bytes name_field; // all 128 bytes
    uint32_t size = 0;
    uint32_t mtime = 0;
};
// The length is checked before any offset is used: a reply of another size is recorded as a
// failure and returns an empty name with zero numbers, so nothing is read past the data.
entry_fields fields_of(const test::reply& reply) {
    entry_fields out;
    EXPECT_EQ(reply.data.size(), RFS_LIST_ENTRY_SIZE);
    if (reply.data.size() != RFS_LIST_ENTRY_SIZE) {
        return out;
    }
    const uint8_t* record = reply.data.data();
    out.name_field.assign(record + RFS_LIST_ENTRY_NAME,
                          record + RFS_LIST_ENTRY_NAME + RFS_LIST_ENTRY_NAME_SIZE);
    out.size = rfs_load_le32(record + RFS_LIST_ENTRY_FILE_SIZE);
    out.mtime = rfs_load_le32(record + RFS_LIST_ENTRY_MTIME);
    return out;
}
std::string name_of(const test::reply& reply) {
    const bytes field = fields_of(reply).name_field;
    // A name of 128 bytes has no zero in its field; find then returns the end and the whole field
    // becomes the name.
    return std::string(field.begin(), std::find(field.begin(), field.end(), uint8_t{0}));
}

// The line of the step just taken, with the time the cursor kept.
std::string step_line() {
    // The time in the line is chosen while the request runs, so a test can't know it beforehand.
    // Call this after the request it describes and before the next one, which replaces last_step.
    return "ls :tv_sec " + std::to_string(static_cast<int>(list_cursor_state().last_step.tv_sec)) +
           ", tv_usec " + std::to_string(static_cast<int>(list_cursor_state().last_step.tv_usec)) +
           "\n\r";
}
std::string new_list(const std::string& path) {
    return "new list: " + path + "\n\r";
}
// In an expected log this follows the step line: the step is logged before the walk is found to be
// at its end.
constexpr char END_LINE[] = "readdir end\n\r";
// In an expected log this stands before the "new list" line of the walk that replaces the idle
// one. It is compared byte for byte, so its spelling must stay as it is.
constexpr char IDLE_LINE[] = "time too long befor last list\n\r";

// Going through whole microseconds keeps tv_usec within 0 to 999999 when the shift crosses a
// second. A clock of {100, 200000} shifted by -1500 ms gives 100200000 - 1500000 = 98700000, which
// is {98, 700000}.
timeval shifted_now(long milliseconds) {
    timeval now{};
    gettimeofday(&now, nullptr);
    const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_usec +
                             static_cast<long long>(milliseconds) * 1000;
    return timeval{static_cast<time_t>(micros / 1000000),
                   static_cast<suseconds_t>(micros % 1000000)};
}

// Removes a directory of the ufs root that a test made outside its scratch.
struct removed_after {
    std::string path;
    // Being a destructor, this also runs when a failed ASSERT_ leaves the test early. A path that
    // was never created is no error for remove_all.
    ~removed_after() { fs::remove_all(path); }
};

// ---- elapsed_ms -------------------------------------------------------------------

TEST(ElapsedMs, WholeSecondsTimes1000PlusTruncatedMicrosecondPart) {
    struct elapsed_case {
        timeval last, now;
        int64_t expected;
    };
    // Seconds and microseconds are subtracted and scaled separately, then added. The second row is
    // 1 * 1000 + (-100000 / 1000) = 900, the third 1000 - 1 = 999.
    const elapsed_case cases[] = {
        {{10, 500000}, {11, 499999}, 1000}, // the microsecond difference -1 divides to 0
        {{10, 500000}, {11, 400000}, 900},
        {{10, 500000}, {11, 499000}, 999},
        {{10, 0}, {10, 999}, 0},
        {{10, 500000}, {10, 499001}, 0},          // -999 us truncates toward zero
        {{11, 0}, {10, 0}, -1000},                // a clock set back
        {{0, 0}, {1700000000, 0}, 1700000000000}, // beyond 32 bits
    };
    for (const elapsed_case& c : cases) {
        EXPECT_EQ(elapsed_ms(c.last, c.now), c.expected)
            << c.last.tv_sec << "." << c.last.tv_usec << " -> " << c.now.tv_sec << "."
            << c.now.tv_usec;
    }
}

// ---- a walk --------------------------------------------------------------------------

TEST_F(PathRoom, ListWalksEntryByEntryThenEndsThenStartsAgain) {
    const std::string dir = scratch("w");
    fs::create_directories(dir);
    write_file(dir + "/one", "111");
    write_file(dir + "/two", "22222");
    set_mtime(dir + "/one", 1000000);
    set_mtime(dir + "/two", 0x123456789); // the low 32 bits travel
    // Keyed by name, as size and mtime, because the order of the two files is up to the file
    // system. The two differ in both values, so an entry paired with the other file's stat data
    // would show.
    const std::map<std::string, std::pair<uint32_t, uint32_t>> expected = {
        {"one", {3, 1000000}}, {"two", {5, 0x23456789}}};
    const std::vector<std::string> order = walk_order(dir);
    ASSERT_EQ(order.size(), 2u);

    ASSERT_EQ(chdir("/"), 0); // a chdir before: the list sets the ufs root back
    std::string log;
    // The first request is made outside the loop because its log has the extra "new list" line;
    // the loop's first pass checks this reply and sends nothing.
    test::reply reply = answered(RFS_CMD_LIST, dir, &log);
    EXPECT_EQ(log, new_list(dir) + step_line());
    EXPECT_EQ(working_directory(), "/cache/ufs");
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        if (i > 0) {
            reply = answered(RFS_CMD_LIST, dir, &log);
            EXPECT_EQ(log, step_line());
        }
        EXPECT_EQ(reply.status, RFS_STATUS_OK);
        EXPECT_EQ(name_of(reply), order[i]);
        EXPECT_EQ(fields_of(reply).size, expected.at(order[i]).first);
        EXPECT_EQ(fields_of(reply).mtime, expected.at(order[i]).second);
    }
    // With both names delivered, one more request finds the end. Its status is still OK, so a
    // client recognises the end by the all-zero record and not by the status.
    reply = answered(RFS_CMD_LIST, dir, &log);
    EXPECT_EQ(reply.status, RFS_STATUS_OK);
    EXPECT_EQ(reply.data, bytes(RFS_LIST_ENTRY_SIZE, 0));
    EXPECT_EQ(log, step_line() + END_LINE);
    EXPECT_EQ(list_cursor_state().stream, nullptr);

    // The end closed the stream, so the same path opens a new walk at once, without an idle line.
    reply = answered(RFS_CMD_LIST, dir, &log);
    EXPECT_EQ(log, new_list(dir) + step_line());
    EXPECT_EQ(name_of(reply), order[0]);
}

// The kept time is moved instead of sleeping. The limit is inclusive, as -1000 restarts the walk;
// -900 leaves about 100 ms for the test's own work; +10000 puts the last step in the future, so
// the elapsed time is negative and the walk goes on.
TEST_F(PathRoom, ListRestartsAWalkIdleFor1000MsAndKeepsOneWhoseClockWentBack) {
    const std::string dir = scratch("w");
    fs::create_directories(dir);
    write_file(dir + "/one", "1");
    write_file(dir + "/two", "2");
    const std::vector<std::string> order = walk_order(dir);
    struct idle_case {
        long last_step_from_now_ms;
        bool restarts;
    };
    const idle_case cases[] = {{-1500, true}, {-1000, true}, {-900, false}, {+10000, false}};
    for (const idle_case& c : cases) {
        SCOPED_TRACE(c.last_step_from_now_ms);
        // Without the reset, the request below could continue the walk the previous case left open
        // and not return the first entry.
        reset_list_cursor();
        EXPECT_EQ(name_of(answered(RFS_CMD_LIST, dir)), order[0]);
        set_list_last_step(shifted_now(c.last_step_from_now_ms));
        std::string log;
        const test::reply reply = answered(RFS_CMD_LIST, dir, &log);
        EXPECT_EQ(reply.status, RFS_STATUS_OK);
        if (c.restarts) {
            EXPECT_EQ(log, IDLE_LINE + new_list(dir) + step_line());
            EXPECT_EQ(name_of(reply), order[0]);
        } else {
            EXPECT_EQ(log, step_line());
            EXPECT_EQ(name_of(reply), order[1]);
        }
    }
}

// The idle time is the client's alone: the sync() the dispatcher runs before
// every list request (seconds on a board's flash after a large write) lies
// between the client's request and the step, and must not end the walk.
class SlowSync : public PathRoom {
  protected:
    void TearDown() override {
        test::reset_clock_stand_ins();
        PathRoom::TearDown();
    }
};

TEST_F(SlowSync, ListWalkOutlivesASlowSyncButNotASlowClient) {
    const std::string dir = scratch("w");
    fs::create_directories(dir);
    for (const char* name : {"one", "two", "three"}) {
        write_file(dir + "/" + name, name);
    }
    const std::vector<std::string> order = walk_order(dir);
    ASSERT_EQ(order.size(), 3u);
    struct slow_case {
        uint32_t sync_ms;   // each sync() takes this long
        uint32_t client_ms; // the client's own pause between two requests
        bool continues;
    };
    // A continuing client's pause stays well below 1000 ms: the test's own
    // requests take real time too, on a busy machine more than a little.
    const slow_case cases[] = {
        {1500, 0, true}, {5000, 500, true}, {0, 1000, false}, {1500, 1000, false}, {0, 0, true},
    };
    for (const slow_case& c : cases) {
        SCOPED_TRACE("sync " + std::to_string(c.sync_ms) + " ms, client " +
                     std::to_string(c.client_ms) + " ms");
        reset_list_cursor();
        test::set_sync_duration_ms(c.sync_ms);
        std::string log;
        EXPECT_EQ(name_of(answered(RFS_CMD_LIST, dir, &log)), order[0]);
        EXPECT_EQ(log, new_list(dir) + step_line());
        // The loop runs one past the last index on purpose. With three entries, steps 1 and 2
        // return the second and third, and step 3 gets the end record. In a case that restarts,
        // all three steps return the first entry again.
        for (size_t i = 1; i <= order.size(); ++i) {
            // This is the client's share of the time between two steps; the sync's share is added
            // while the request is handled. With a sync of 1500 ms and no pause the walk goes on
            // although more than 1000 ms passed between the steps.
            test::advance_clock_ms(c.client_ms);
            const test::reply reply = answered(RFS_CMD_LIST, dir, &log);
            EXPECT_EQ(reply.status, RFS_STATUS_OK);
            if (!c.continues) {
                EXPECT_EQ(log, IDLE_LINE + new_list(dir) + step_line());
                EXPECT_EQ(name_of(reply), order[0]) << "step " << i;
            } else if (i < order.size()) {
                EXPECT_EQ(log, step_line());
                EXPECT_EQ(name_of(reply), order[i]) << "each entry once, in order";
            } else {
                EXPECT_EQ(log, step_line() + END_LINE);
                EXPECT_EQ(reply.data, bytes(RFS_LIST_ENTRY_SIZE, 0));
            }
        }
    }
}

// Both answers hold an all-zero record, so the status alone separates an empty directory from a
// missing one. The logs differ too: a directory that can't be opened logs no step line.
TEST_F(PathRoom, ListOfAnEmptyOrMissingDirectory) {
    fs::create_directories(scratch("empty"));
    std::string log;
    test::reply reply = answered(RFS_CMD_LIST, scratch("empty"), &log);
    EXPECT_EQ(reply.status, RFS_STATUS_OK);
    EXPECT_EQ(reply.data, bytes(RFS_LIST_ENTRY_SIZE, 0));
    EXPECT_EQ(log, new_list(scratch("empty")) + step_line() + END_LINE);
    EXPECT_EQ(list_cursor_state().stream, nullptr) << "no stream left open";

    // Moves away from the ufs root so the last check proves that a list which fails to open its
    // directory still sets the root back.
    ASSERT_EQ(chdir("/"), 0);
    reply = answered(RFS_CMD_LIST, scratch("none"), &log);
    EXPECT_EQ(reply.status, RFS_STATUS_FAILED);
    EXPECT_EQ(reply.data, bytes(RFS_LIST_ENTRY_SIZE, 0));
    EXPECT_EQ(log, new_list(scratch("none")));
    EXPECT_EQ(list_cursor_state().stream, nullptr);
    EXPECT_EQ(working_directory(), "/cache/ufs");
}

// ---- the record ------------------------------------------------------------------------

TEST_F(PathRoom, ListEntryHoldsTheFirst128NameBytesAndWhatStatSays) {
    const std::string dir = scratch("kinds");
    fs::create_directories(dir + "/sub");
    write_file(dir + "/sub/inside", "make the directory size differ");
    // One below, exactly at and well above the 128-byte field: the first leaves room for one zero
    // byte, the second for none, the third is cut.
    const std::string name127(127, 'n'), name128(128, 'm'), name200(200, 'l');
    write_file(dir + "/" + name127, "127");
    write_file(dir + "/" + name128, "128!");
    write_file(dir + "/" + name200, "two hundred");
    write_file(dir + "/target", "four");
    fs::create_symlink("target", dir + "/link");
    // stat fails on this link, yet the entry is still reported with status OK, its name filled in
    // and its size and time zero.
    fs::create_symlink("gone", dir + "/dangling");
    set_mtime(dir + "/target", 1234567);
    set_mtime(dir + "/link", 7654321); // the link's own time is not reported
    // Set after "inside" was written, because creating a file updates the mtime of its directory.
    set_mtime(dir + "/sub", 2222222);
    struct stat sub {};
    ASSERT_EQ(stat((dir + "/sub").c_str(), &sub), 0);

    // Builds the expected field: at most 128 bytes of the name, the rest zero. Comparing whole
    // fields also catches stale bytes behind a short name.
    auto field = [](const std::string& name) {
        bytes out(RFS_LIST_ENTRY_NAME_SIZE, 0);
        std::copy_n(name.begin(), std::min(name.size(), out.size()), out.begin());
        return out;
    };
    struct stat n127 {};
    ASSERT_EQ(stat((dir + "/" + name127).c_str(), &n127), 0);
    const std::map<std::string, entry_fields> expected = {
        {name127, {field(name127), 3, static_cast<uint32_t>(n127.st_mtime)}},
        {"sub", {field("sub"), static_cast<uint32_t>(sub.st_size), 2222222}},
        {"link", {field("link"), 4, 1234567}},
        {"target", {field("target"), 4, 1234567}},
        {"dangling", {field("dangling"), 0, 0}},
    };
    std::map<std::string, entry_fields> seen;
    // Seven entries and the end record take eight requests. The bound of ten makes a walk that
    // never ends fail the test instead of hanging it.
    for (int step = 0; step < 10; ++step) {
        const test::reply reply = answered(RFS_CMD_LIST, dir);
        ASSERT_EQ(reply.status, RFS_STATUS_OK);
        if (reply.data == bytes(RFS_LIST_ENTRY_SIZE, 0)) {
            break;
        }
        const entry_fields got = fields_of(reply);
        seen[std::string(got.name_field.begin(), got.name_field.end())] = got;
    }
    ASSERT_EQ(seen.size(), 7u) << "every entry once, . and .. never";
    for (const auto& [name, want] : expected) {
        SCOPED_TRACE(name);
        const auto at = seen.find(std::string(want.name_field.begin(), want.name_field.end()));
        ASSERT_NE(at, seen.end());
        EXPECT_EQ(at->second.size, want.size);
        EXPECT_EQ(at->second.mtime, want.mtime);
    }
    // 128 bytes fill the field without a NUL; 200 are cut to their first 128.
    EXPECT_EQ(seen.count(name128), 1u);
    EXPECT_EQ(seen.at(name128).size, 4u);
    EXPECT_EQ(seen.count(name200.substr(0, 128)), 1u);
    // The 11 bytes of "two hundred" show that stat was given the full 200-byte name; a lookup by
    // the cut name would find no file and report 0.
    EXPECT_EQ(seen.at(name200.substr(0, 128)).size, 11u);
}

// ---- refusals leave the walk alone ------------------------------------------------------

TEST_F(PathRoom, RefusedListLeavesTheWalkItsTimeAndTheWorkingDirectory) {
    const std::string dir = scratch("w");
    fs::create_directories(dir);
    write_file(dir + "/one", "1");
    write_file(dir + "/two", "2");
    const std::vector<std::string> order = walk_order(dir);
    EXPECT_EQ(name_of(answered(RFS_CMD_LIST, dir)), order[0]);
    const timeval step = list_cursor_state().last_step;
    // A directory other than the ufs root, so a refused request that moved the process there would
    // be noticed.
    ASSERT_EQ(chdir(SCRATCH), 0);

    const bytes zeros(RFS_LIST_ENTRY_SIZE, 0);
    struct refusal_case {
        bytes request;
        std::string log;
    };
    const refusal_case cases[] = {
        {text_bytes("/media/sdcard/"), NO_CARD},
        {{}, BAD_LENGTH},
        {bytes(RFS_PATH_ARG_MAX + 1, 'w'), BAD_LENGTH},
    };
    for (const refusal_case& c : cases) {
        const answer got = ask(RFS_CMD_LIST, c.request);
        ASSERT_TRUE(got.reply);
        EXPECT_EQ(got.reply->status, RFS_STATUS_FAILED);
        EXPECT_EQ(got.reply->data, zeros);
        EXPECT_EQ(got.log, c.log);
        EXPECT_EQ(working_directory(), "/cache/ufs/t");
        EXPECT_EQ(list_cursor_state().last_step.tv_sec, step.tv_sec);
        EXPECT_EQ(list_cursor_state().last_step.tv_usec, step.tv_usec);
    }
    std::string log;
    // The next good request returns the second entry: the three refusals neither consumed an entry
    // nor closed the stream.
    EXPECT_EQ(name_of(answered(RFS_CMD_LIST, dir, &log)), order[1]);
    EXPECT_EQ(log, step_line());
    EXPECT_EQ(working_directory(), "/cache/ufs");
}

// ---- entries stay true to the walk ------------------------------------------------------

TEST_F(PathRoom, ContinuedWalkReportsSizesFromTheWalkedDirectory) {
    // "w" is relative: the first request opens /cache/ufs/t/real/w (after a
    // chdir); when the walk continues, the same text names /cache/ufs/w,
    // whose entries have the same names but other sizes and times.
    fs::create_directories(scratch("real/w"));
    write_file(scratch("real/w/one"), "111");
    write_file(scratch("real/w/two"), "22222");
    set_mtime(scratch("real/w/one"), 1111);
    set_mtime(scratch("real/w/two"), 2222);
    // Declared before the directory is made, so it is cleaned up on every way out of the test.
    const removed_after decoy{std::string(RFS_UFS_ROOT) + "w"};
    fs::create_directories(decoy.path);
    // Sizes 30 and 50 can't be mistaken for 3 and 5, so a lookup in the decoy shows up in the size
    // check.
    write_file(decoy.path + "/one", std::string(30, 'x'));
    write_file(decoy.path + "/two", std::string(50, 'x'));
    const std::map<std::string, std::pair<uint32_t, uint32_t>> real = {{"one", {3, 1111}},
                                                                       {"two", {5, 2222}}};
    const std::vector<std::string> order = walk_order(scratch("real/w"));

    // Only the first "w" is resolved against t/real. That list sets the working directory to the
    // ufs root, where a second lookup of "w" by path would land in the decoy.
    EXPECT_EQ(answered(RFS_CMD_CHDIR, "t/real").status, RFS_STATUS_OK);
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        std::string log;
        const test::reply reply = answered(RFS_CMD_LIST, "w", &log);
        EXPECT_EQ(log, (i == 0 ? new_list("w") : "") + step_line());
        EXPECT_EQ(name_of(reply), order[i]);
        EXPECT_EQ(fields_of(reply).size, real.at(order[i]).first);
        EXPECT_EQ(fields_of(reply).mtime, real.at(order[i]).second);
        EXPECT_EQ(working_directory(), "/cache/ufs");
    }
}

TEST_F(PathRoom, ListNamingAnotherDirectoryStartsItsWalk) {
    for (const char* dir : {"a", "b"}) {
        fs::create_directories(scratch(dir));
        write_file(scratch(dir) + "/" + dir + "1", "1");
        write_file(scratch(dir) + "/" + dir + "2", "2");
    }
    const std::string a = scratch("a"), b = scratch("b");
    const std::vector<std::string> a_order = walk_order(a), b_order = walk_order(b);
    struct step_case {
        std::string path;
        bool starts;
        std::string name;
    };
    // There is one cursor for all directories, so starting b discards the place in a: the fourth
    // step returns a's first entry again and not its second.
    const step_case steps[] = {
        {a, true, a_order[0]},
        {b, true, b_order[0]}, // no idle line: the walk of a was not idle
        {b, false, b_order[1]},
        {a, true, a_order[0]},
        {"/cache/ufs/t/a/", true, a_order[0]}, // another text, even for the same directory
    };
    for (const step_case& c : steps) {
        SCOPED_TRACE(c.path);
        std::string log;
        const test::reply reply = answered(RFS_CMD_LIST, c.path, &log);
        EXPECT_EQ(reply.status, RFS_STATUS_OK);
        EXPECT_EQ(name_of(reply), c.name);
        EXPECT_EQ(log, (c.starts ? new_list(c.path) : "") + step_line());
    }
}

} // namespace
