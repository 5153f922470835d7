// SPDX-License-Identifier: MIT
// The rules every path command shares: the path argument, the SD-card guard
// against a real mount table, and the storage roots made at start.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "paths/path_rules.h"
#include "protocol/records.h"
#include "tests/unit/paths_fixture.h"

namespace {

using namespace paths_test;

// ---- path_arg ---------------------------------------------------------------

TEST_F(PathRoom, PathArgAcceptsOneTo128BytesAndTerminatesThem) {
    // The length is handed over apart from the data, in the 16 bits that path_arg takes, so the
    // table can hold values that fit no real path.
    struct length_case {
        uint16_t length;
        bool accepted;
    };
    // The rows sit on both sides of each limit: 0 and 1, then 128 and 129. The large lengths must
    // be refused by their number alone, before a byte is copied.
    const length_case cases[] = {{0, false},    {1, true},    {127, true},
                                 {128, true},   {129, false}, {RFS_MAX_PACKET_DATA, false},
                                 {65535, false}};
    const bytes data(RFS_MAX_PACKET_DATA, 'p'); // no NUL anywhere
    for (const length_case& c : cases) {
        SCOPED_TRACE(c.length);
        char buffer[RFS_PATH_BUFFER_SIZE];
        // The filler is not zero, so strlen can equal the length only if path_arg itself wrote the
        // NUL. For 128 bytes that NUL goes to index 128, which takes a buffer of at least 129.
        memset(buffer, 0x55, sizeof buffer);
        EXPECT_EQ(path_arg(data.data(), c.length, buffer), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(strlen(buffer), c.length) << "terminated right after the data";
            EXPECT_EQ(channel.take_log(), "");
        } else {
            EXPECT_EQ(channel.take_log(), BAD_LENGTH);
            EXPECT_EQ(static_cast<unsigned char>(buffer[0]), 0x55) << "nothing copied";
        }
    }
}

TEST_F(PathRoom, PathArgPathEndsAtANulInsideTheData) {
    char buffer[RFS_PATH_BUFFER_SIZE];
    // All five bytes count for the length check, but the buffer is used as a C string, so the path
    // is only "ab".
    const bytes inner = {'a', 'b', 0, 'c', 'd'};
    ASSERT_TRUE(path_arg(inner.data(), static_cast<uint16_t>(inner.size()), buffer));
    EXPECT_STREQ(buffer, "ab");
    // Three bytes pass the length check even though the text they give is empty; the length rule
    // looks at the byte count and not at the string.
    const bytes leading = {0, '/', 'x'};
    ASSERT_TRUE(path_arg(leading.data(), static_cast<uint16_t>(leading.size()), buffer));
    EXPECT_STREQ(buffer, "");
    // The empty path is not under the SD root and is never found.
    const answer found = ask(RFS_CMD_FIND, leading);
    ASSERT_TRUE(found.reply);
    EXPECT_EQ(found.reply->status, RFS_STATUS_FAILED);
    // The two spaces are the ones around the path, which is empty here.
    EXPECT_EQ(found.log, "file:  not found\n\r");
}

// ---- is_sd_path ---------------------------------------------------------------

TEST(IsSdPath, ComparesTheFirstFourteenCharactersOfTheText) {
    struct text_case {
        const char* path;
        bool under_sd_root;
    };
    // The test is on the text alone, with no resolving: "/media/sdcard/" is the 14 characters
    // compared. Without its last slash the path is 13 long and fails, "/media/sdcardx/y" differs
    // at the 14th, and "/media/sdcard/../etc" passes although it leads elsewhere.
    const text_case cases[] = {
        {"/media/sdcard/", true},    {"/media/sdcard/x", true},
        {"/media/sdcard//x", true},  {"/media/sdcard/../etc", true},
        {"/media/sdcard", false},    {"/media/sdcardx/y", false},
        {"/media//sdcard/x", false}, {"/media/./sdcard/x", false},
        {"media/sdcard/x", false},   {"sdcard/x", false},
        {"/MEDIA/sdcard/x", false},  {"", false},
        {"/media/sdcar", false},
    };
    for (const text_case& c : cases) {
        EXPECT_EQ(is_sd_path(c.path), c.under_sd_root) << '"' << c.path << '"';
    }
}

// ---- sd_guard against the mount table ------------------------------------------

TEST_F(PathRoom, GuardPassesOnlyWithAMountExactlyOnTheCardDirectory) {
    struct mount_case {
        const char* name;
        // A parent must come before its child, since a mount on /media would hide a card mounted
        // below it earlier.
        std::vector<std::string> mounts; // made in order
        bool card_present;
    };
    const mount_case cases[] = {
        {"nothing mounted", {}, false},
        {"card mounted", {"/media/sdcard"}, true},
        {"only the parent mounted", {"/media"}, false},
        {"only a child mounted", {"/media/sdcard/sub"}, false},
        {"parent and card mounted", {"/media", "/media/sdcard"}, true},
    };
    for (const mount_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& target : c.mounts) {
            mount_tmpfs(target);
        }
        // Made after the mounts, so that the directory exists in whichever file system is then
        // visible. A failure can then come only from the guard and not from a missing path.
        fs::create_directories("/media/sdcard/sub");
        const answer found = ask(RFS_CMD_FIND, "/media/sdcard/sub");
        ASSERT_TRUE(found.reply);
        EXPECT_EQ(found.reply->status, c.card_present ? RFS_STATUS_OK : RFS_STATUS_FAILED);
        // The guard answers before the existence test: no "not found" line.
        EXPECT_EQ(found.log, c.card_present ? "" : NO_CARD);
        // Undone from last to first, because a file system with another one mounted inside it is
        // busy and cannot be unmounted.
        for (auto at = c.mounts.rbegin(); at != c.mounts.rend(); ++at) {
            unmount(*at);
        }
    }
}

TEST_F(PathRoom, GuardReadsTheMountTableAfreshForEveryRequest) {
    fs::create_directories("/media/sdcard/d");
    EXPECT_EQ(answered(RFS_CMD_FIND, "/media/sdcard/").status, RFS_STATUS_FAILED);
    // The same path is asked before, during and after the mount. A cached answer would fail one of
    // the later two checks.
    insert_card();
    EXPECT_EQ(answered(RFS_CMD_FIND, "/media/sdcard/").status, RFS_STATUS_OK);
    unmount(SD_MOUNT);
    std::string log;
    EXPECT_EQ(answered(RFS_CMD_FIND, "/media/sdcard/", &log).status, RFS_STATUS_FAILED);
    EXPECT_EQ(log, NO_CARD);
}

TEST_F(PathRoom, OtherSpellingsOfACardPathPassTheGuard) {
    // No card: the SD root is a plain directory holding a file.
    write_file("/media/sdcard/f", "on the plain directory");
    // Gives a way to the card directory whose text does not begin with the SD root.
    fs::create_directory_symlink("/media/sdcard", std::string(SCRATCH) + "card");
    struct spelling_case {
        const char* path;
        bool passes;
    };
    // Each path but the two ending at the directory itself names the same file f. Those whose text
    // begins with "/media/sdcard/" are refused, even the one with "..", and the others reach the
    // file.
    const spelling_case cases[] = {
        {"/media/sdcard", true},
        {"/media//sdcard/f", true},
        {"/media/./sdcard/f", true},
        {"/cache/ufs/t/card/f", true},
        {"t/card/f", true},
        {"../../media/sdcard/f", true},
        {"/media/sdcard/", false},
        {"/media/sdcard/f", false},
        {"/media/sdcard/../sdcard/f", false},
    };
    for (const spelling_case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string log;
        EXPECT_EQ(answered(RFS_CMD_FIND, c.path, &log).status,
                  c.passes ? RFS_STATUS_OK : RFS_STATUS_FAILED);
        EXPECT_EQ(log, c.passes ? "" : NO_CARD);
    }
}

TEST_F(PathRoom, UnreadableMountTableCountsAsNoCardAndIsReadOnlyForCardPaths) {
    fs::create_directories("/media/sdcard/d");
    mount_tmpfs("/proc"); // hides /proc/mounts
    std::string log;
    EXPECT_EQ(answered(RFS_CMD_FIND, "/media/sdcard/d", &log).status, RFS_STATUS_FAILED);
    // This line replaces the usual no-card line; the request fails in the same way.
    EXPECT_EQ(log, "Failed to read /proc/mounts file\n"); // puts: a bare line feed
    // A path outside the SD root never opens the table.
    EXPECT_EQ(answered(RFS_CMD_FIND, "/media/sdcard", &log).status, RFS_STATUS_OK);
    EXPECT_EQ(log, "");
    // Only EXPECTs come before this, so it is reached after a failed check too and /proc is back
    // for the tests that follow.
    unmount("/proc");
}

// Every path command of this room, refused before it touches anything when
// its path is on an absent card, although the directory itself exists.
TEST_F(PathRoom, GuardRefusesEveryCommandBeforeAnyFileSystemCall) {
    write_file("/media/sdcard/f", "keep");
    write_file(std::string(SCRATCH) + "src", "stay");
    // A working directory other than the ufs root lets the last check of the loop notice a refused
    // chdir that moved anyway.
    ASSERT_EQ(chdir(SCRATCH), 0);
    struct refused_case {
        uint8_t cmd;
        bytes data;
        bytes reply_data;
    };
    const std::string sd_file = "/media/sdcard/f";
    const std::string sd_new = "/media/sdcard/new";
    const std::string src = std::string(SCRATCH) + "src";
    // A refused chdir answers with the requested path and its NUL, not with the working directory.
    const bytes sd_new_text = [&] {
        bytes b = text_bytes(sd_new);
        b.push_back(0);
        return b;
    }();
    // The refusals keep each command's own reply form: -1 for fsize, zero records for statfs, stat
    // and list, and no data for the rest but chdir. A move is refused when either of its two paths
    // is on the card.
    const refused_case cases[] = {
        {RFS_CMD_PATH_FSIZE, text_bytes(sd_file), bytes(RFS_VALUE_REPLY_SIZE, 0xFF)},
        {RFS_CMD_STATFS, text_bytes(sd_file), bytes(RFS_STATFS_RECORD_SIZE, 0)},
        {RFS_CMD_STAT, text_bytes(sd_file), bytes(RFS_STAT_RECORD_SIZE, 0)},
        {RFS_CMD_FIND, text_bytes(sd_file), {}},
        {RFS_CMD_REMOVE, text_bytes(sd_file), {}},
        {RFS_CMD_REMOVE, text_bytes("/media/sdcard/*"), {}},
        {RFS_CMD_MKDIR, text_bytes(sd_new), {}},
        {RFS_CMD_CHDIR, text_bytes(sd_new), sd_new_text},
        {RFS_CMD_LIST, text_bytes("/media/sdcard/"), bytes(RFS_LIST_ENTRY_SIZE, 0)},
        {RFS_CMD_MOVE, move_bytes(src, sd_new), {}},
        {RFS_CMD_MOVE, move_bytes(sd_file, src + "2"), {}},
        {RFS_CMD_MOVE, move_bytes(sd_file, sd_new), {}}, // one table read, one line
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(command_word(c.cmd));
        const answer got = ask(c.cmd, c.data);
        ASSERT_TRUE(got.reply);
        EXPECT_EQ(got.reply->status, RFS_STATUS_FAILED);
        EXPECT_EQ(got.reply->data, c.reply_data);
        EXPECT_EQ(got.log, NO_CARD);
        // The state is checked after every row, since all rows share these files and a command
        // that slipped through would spoil the later ones.
        EXPECT_EQ(read_file(sd_file), "keep");
        EXPECT_EQ(read_file(src), "stay");
        EXPECT_FALSE(exists_no_follow(sd_new));
        EXPECT_FALSE(exists_no_follow(src + "2"));
        EXPECT_EQ(working_directory(), "/cache/ufs/t");
    }
}

// ---- storage roots ----------------------------------------------------------------

TEST_F(PathRoom, StorageRootsCreatesOnlyMissingRootsEachOnItsOwn) {
    struct stat before {};
    ASSERT_EQ(stat("/cache/ufs", &before), 0);
    // rmdir works only on an empty directory, so this also confirms that nothing was left in the
    // root.
    ASSERT_EQ(rmdir("/media/sdcard"), 0);
    fs::remove_all("/data");
    // Starts from another directory, so that the working directory found below must have been set
    // by prepare_storage_roots.
    ASSERT_EQ(chdir("/"), 0);

    prepare_storage_roots();

    struct stat ufs {};
    ASSERT_EQ(stat("/cache/ufs", &ufs), 0);
    EXPECT_EQ(ufs.st_ino, before.st_ino) << "an existing root is left as it is";
    struct stat sd {};
    ASSERT_EQ(stat("/media/sdcard", &sd), 0);
    EXPECT_TRUE(S_ISDIR(sd.st_mode));
    // The mask drops the file type and keeps the permission and special bits.
    EXPECT_EQ(sd.st_mode & 07777, 0700u);
    EXPECT_FALSE(exists_no_follow("/data")) << "a missing parent is not created";
    EXPECT_EQ(working_directory(), "/cache/ufs");
    // The root below the missing /data could not be made, and that is passed over without a log
    // line.
    EXPECT_EQ(channel.take_log(), "");
    fs::create_directory("/data"); // as the unit root had it
}

} // namespace
