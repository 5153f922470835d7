// SPDX-License-Identifier: MIT
// Path queries in-process: size, statfs, stat and find, with their answers to
// an invalid length, a missing path and a found one, and the record layouts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "paths/path_queries.h"
#include "peer/hex.h"
#include "peer/reply_records.h"
#include "tests/unit/paths_fixture.h"

namespace {

using namespace paths_test;

// Typed off_t so that the sums below are done in that type: 5 * GIB is 5368709120, which a 32-bit
// int cannot hold.
constexpr off_t GIB = off_t{1} << 30;

// Joins without adding a separator, so SCRATCH has to end in a slash. The expected log lines below
// show it as /cache/ufs/t/.
std::string scratch(const std::string& name) {
    return std::string(SCRATCH) + name;
}

// EXPECT does not stop the test, so a reply of the wrong size yields 0 here instead of a load past
// the end of its data. Where 0 is also the expected value, as for 4 GiB, only the size check
// reports the error.
int32_t size_value(const test::reply& reply) {
    EXPECT_EQ(reply.data.size(), RFS_VALUE_REPLY_SIZE);
    return reply.data.size() == RFS_VALUE_REPLY_SIZE ? rfs_load_le32_signed(reply.data.data()) : 0;
}

// ftruncate sets the length without writing data, so files of several GiB take almost no space.
// The ASSERTs need a void function and leave only this helper; the calling test goes on after a
// failure.
void make_sparse(const std::string& path, off_t size) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

// ---- RFS_CMD_PATH_FSIZE -----------------------------------------------------------

TEST_F(path_room, fsize_answers_the_size_of_what_the_path_names) {
    write_file(scratch("five"), "12345");
    fs::create_directory(scratch("dir"));
    // Link targets are relative to the directory that holds the link, so this one leads to t/five,
    // while the next one leads to a name that does not exist.
    fs::create_symlink("five", scratch("link"));
    fs::create_symlink("gone", scratch("dangling"));
    // The size of a directory depends on the file system, so the expected value is taken from the
    // system and not written into the table.
    struct stat dir {};
    ASSERT_EQ(stat(scratch("dir").c_str(), &dir), 0);
    struct fsize_case {
        std::string path;
        int8_t status;
        int32_t value;
        std::string log;
    };
    // The size is that of a link's target: the link to five answers 5, and a dangling link fails
    // just as a missing file does, with the link's own path in the log line.
    const fsize_case cases[] = {
        {scratch("five"), RFS_STATUS_OK, 5, ""},
        {"t/five", RFS_STATUS_OK, 5, ""}, // relative to the ufs root
        {scratch("link"), RFS_STATUS_OK, 5, ""},
        {scratch("dir"), RFS_STATUS_OK, static_cast<int32_t>(dir.st_size), ""},
        {scratch("missing"), RFS_STATUS_FAILED, -1, "file: /cache/ufs/t/missing not found\n\r"},
        {scratch("dangling"), RFS_STATUS_FAILED, -1, "file: /cache/ufs/t/dangling not found\n\r"},
    };
    for (const fsize_case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string log;
        const test::reply reply = answered(RFS_CMD_PATH_FSIZE, c.path, &log);
        EXPECT_EQ(reply.status, c.status);
        // A failed request still carries a full four-byte value, -1, so the size check inside
        // size_value holds for every row.
        EXPECT_EQ(size_value(reply), c.value);
        EXPECT_EQ(log, c.log);
    }
}

TEST_F(path_room, fsize_answers_the_low_32_bits_of_the_size) {
    struct big_case {
        off_t size;
        int32_t value;
    };
    // The value is the low half of the size read as signed. 5 GiB is 0x140000000, which leaves
    // 0x40000000, or 1 GiB. 3 GiB is 0xC0000000, which reads as minus 1 GiB. 4 GiB is 0x100000000
    // and leaves 0.
    const big_case cases[] = {
        {5 * GIB, static_cast<int32_t>(GIB)},
        {3 * GIB, -static_cast<int32_t>(GIB)},
        {4 * GIB - 1, -1}, // told from a failure by the status alone
        {4 * GIB, 0},
    };
    for (const big_case& c : cases) {
        SCOPED_TRACE(c.size);
        // The same name serves all rows: O_TRUNC empties the file and ftruncate then gives it the
        // new length.
        make_sparse(scratch("big"), c.size);
        const test::reply reply = answered(RFS_CMD_PATH_FSIZE, scratch("big"));
        EXPECT_EQ(reply.status, RFS_STATUS_OK);
        EXPECT_EQ(size_value(reply), c.value);
    }
}

// ---- invalid lengths: each command answers in its own way ------------------------

TEST_F(path_room, query_with_invalid_length_answers_as_its_command_says) {
    struct length_case {
        uint8_t cmd;
        bool replied;
        bytes reply_data;
    };
    // On an invalid length fsize fails with -1 as its four bytes, find fails with no data, and
    // statfs and stat send no reply at all. The log line is the same for all four.
    const length_case cases[] = {
        {RFS_CMD_PATH_FSIZE, true, bytes(RFS_VALUE_REPLY_SIZE, 0xFF)},
        {RFS_CMD_STATFS, false, {}},
        {RFS_CMD_STAT, false, {}},
        {RFS_CMD_FIND, true, {}},
    };
    for (const length_case& c : cases) {
        // The two lengths lie just outside the accepted range of 1 to RFS_PATH_ARG_MAX.
        for (const size_t length : {size_t{0}, size_t{RFS_PATH_ARG_MAX + 1}}) {
            SCOPED_TRACE(std::string(command_word(c.cmd)) + " " + std::to_string(length));
            const answer got = ask(c.cmd, bytes(length, 'x'));
            EXPECT_EQ(got.log, BAD_LENGTH);
            // Must stop the test on a mismatch; the checks below then run only for the commands
            // that do reply.
            ASSERT_EQ(got.reply.has_value(), c.replied);
            if (got.reply) {
                EXPECT_EQ(got.reply->status, RFS_STATUS_FAILED);
                EXPECT_EQ(got.reply->data, c.reply_data);
            }
        }
    }
}

// ---- RFS_CMD_STAT ---------------------------------------------------------------------

TEST(rfs_stat_record, packs_each_field_at_its_offset_cut_to_its_width) {
    // Several values are wider than their record fields, so that the cut shows: st_dev keeps
    // 0x7788 of its 64 bits, and st_size loses the 5 above its low 32 bits.
    struct stat status {};
    status.st_dev = 0x1122334455667788;
    status.st_ino = 0x99AABBCCDDEEFF01;
    status.st_mode = 0x000081A4;
    status.st_nlink = 300; // low 8 bits: 44
    status.st_size = 0x0000000512345678;
    status.st_blksize = 0x1000;
    status.st_blocks = 0x0000000700000009;
    status.st_atim.tv_sec = 0x0000000165432100;
    status.st_mtim.tv_sec = 0x60708090;
    status.st_ctim.tv_sec = 0x0A0B0C0D;
    status.st_rdev = 0x0000000300000103;
    status.st_uid = 0x00123456;
    status.st_gid = 0x00ABCDEF;
    uint8_t record[RFS_STAT_RECORD_SIZE];
    // A filler other than zero makes a byte that pack_stat_record leaves unwritten show up as EE,
    // also in the places that must be zero.
    memset(record, 0xEE, sizeof record);
    pack_stat_record(status, record);
    const std::string expected = "88 77 00 00"   // dev (16 bits), zero
                                 " 01 FF EE DD"  // ino
                                 " A4 81 2C 00"  // mode (16 bits), nlink 300 -> 0x2C, zero
                                 " 78 56 34 12"  // size
                                 " 00 10 00 00"  // blksize
                                 " 09 00 00 00"  // blocks
                                 " 00 21 43 65"  // atime
                                 " 90 80 70 60"  // mtime
                                 " 0D 0C 0B 0A"  // ctime
                                 " 03 01 00 00"  // rdev
                                 " 56 34 EF CD"; // uid, gid (16 bits each)
    EXPECT_EQ(peer::format_hex(record, sizeof record), expected);
}

TEST_F(path_room, stat_answers_the_record_of_the_file_links_followed) {
    write_file(scratch("f"), "hello, world");
    fs::create_symlink("f", scratch("link"));
    // 299 more names and the original make a link count of 300, or 0x12C. The record has one byte
    // for it, which keeps 0x2C, or 44.
    for (int i = 0; i < 299; ++i) {
        ASSERT_EQ(link(scratch("f").c_str(), scratch("l" + std::to_string(i)).c_str()), 0);
    }
    // Taken after the links are made, because each link() changes the link count and the ctime of
    // the file.
    struct stat real {};
    ASSERT_EQ(stat(scratch("f").c_str(), &real), 0);
    ASSERT_EQ(real.st_nlink, 300u);
    // Both paths must give the same record; a stat of the link itself would differ in inode, mode
    // and size.
    for (const std::string& path : {scratch("f"), scratch("link")}) {
        SCOPED_TRACE(path);
        std::string log;
        const test::reply reply = answered(RFS_CMD_STAT, path, &log);
        EXPECT_EQ(reply.status, RFS_STATUS_OK);
        EXPECT_EQ(log, "");
        const peer::rfs_stat_record got = peer::decode_stat_record(reply.data);
        EXPECT_EQ(got.dev, static_cast<uint16_t>(real.st_dev));
        EXPECT_EQ(got.ino, static_cast<uint32_t>(real.st_ino));
        EXPECT_EQ(got.mode, static_cast<uint16_t>(real.st_mode));
        EXPECT_EQ(got.nlink, 44u);
        EXPECT_EQ(got.size, 12u);
        EXPECT_EQ(got.blksize, static_cast<uint32_t>(real.st_blksize));
        EXPECT_EQ(got.blocks, static_cast<uint32_t>(real.st_blocks));
        EXPECT_EQ(got.atime, static_cast<uint32_t>(real.st_atime));
        EXPECT_EQ(got.mtime, static_cast<uint32_t>(real.st_mtime));
        EXPECT_EQ(got.ctime, static_cast<uint32_t>(real.st_ctime));
        EXPECT_EQ(got.uid, static_cast<uint16_t>(real.st_uid));
        EXPECT_EQ(got.gid, static_cast<uint16_t>(real.st_gid));
    }
}

TEST_F(path_room, stat_of_a_device_node_carries_its_device_number) {
    // Creating a device node needs the privilege for it, so the test must run with that right.
    // Major 1 and minor 3 make the device number 0x103.
    ASSERT_EQ(mknod(scratch("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    const test::reply reply = answered(RFS_CMD_STAT, scratch("null"));
    EXPECT_EQ(reply.status, RFS_STATUS_OK);
    const peer::rfs_stat_record got = peer::decode_stat_record(reply.data);
    EXPECT_EQ(got.rdev, static_cast<uint32_t>(makedev(1, 3)));
    // The file type sits in the upper bits of the 16-bit mode, so it survives the cut to the
    // record's width.
    EXPECT_TRUE(S_ISCHR(got.mode));
}

TEST_F(path_room, stat_of_a_missing_path_answers_zeros_after_not_found) {
    fs::create_symlink("gone", scratch("dangling"));
    for (const std::string& path : {scratch("missing"), scratch("dangling")}) {
        SCOPED_TRACE(path);
        std::string log;
        const test::reply reply = answered(RFS_CMD_STAT, path, &log);
        EXPECT_EQ(reply.status, RFS_STATUS_FAILED);
        // A path that is not found still gets a full record of zeros, unlike an invalid length,
        // which gets no reply.
        EXPECT_EQ(reply.data, bytes(RFS_STAT_RECORD_SIZE, 0));
        EXPECT_EQ(log, "file: " + path + " not found\n\r"); // no "got stat failed"
    }
}

// ---- RFS_CMD_STATFS -------------------------------------------------------------------

TEST_F(path_room, statfs_answers_the_file_system_of_the_path) {
    mount_tmpfs(scratch("small"));
    // The remount fixes the totals to known numbers, so the answer can be told from that of the
    // file system around the mount point.
    ASSERT_EQ(mount("tmpfs", scratch("small").c_str(), "tmpfs", MS_REMOUNT, "size=1m,nr_inodes=77"),
              0);
    struct statfs real {};
    ASSERT_EQ(statfs(scratch("small").c_str(), &real), 0);
    std::string log;
    const test::reply reply = answered(RFS_CMD_STATFS, scratch("small"), &log);
    EXPECT_EQ(reply.status, RFS_STATUS_OK);
    EXPECT_EQ(log, "");
    const peer::rfs_statfs_record got = peer::decode_statfs_record(reply.data);
    EXPECT_EQ(got.type, uint64_t{TMPFS_MAGIC});
    EXPECT_EQ(got.bsize, static_cast<uint64_t>(real.f_bsize));
    // With blocks of 4096 bytes this is 1048576 / 4096 = 256. Dividing by the real block size
    // keeps the check right for other page sizes.
    EXPECT_EQ(got.blocks, static_cast<uint64_t>((1 << 20) / real.f_bsize)); // size=1m
    EXPECT_EQ(got.bfree, static_cast<uint64_t>(real.f_bfree));
    EXPECT_EQ(got.bavail, static_cast<uint64_t>(real.f_bavail));
    EXPECT_EQ(got.files, 77u);
    EXPECT_EQ(got.ffree, static_cast<uint64_t>(real.f_ffree));
    EXPECT_EQ(got.namelen, 255u);
}

TEST_F(path_room, statfs_of_a_missing_path_answers_zeros_without_a_line) {
    std::string log;
    const test::reply reply = answered(RFS_CMD_STATFS, scratch("missing"), &log);
    EXPECT_EQ(reply.status, RFS_STATUS_FAILED);
    EXPECT_EQ(reply.data, bytes(RFS_STATFS_RECORD_SIZE, 0));
    // Unlike stat and find, statfs logs nothing for a missing path; only the status and the zero
    // record tell of it.
    EXPECT_EQ(log, "");
}

// ---- RFS_CMD_FIND ----------------------------------------------------------------------

TEST_F(path_room, find_tells_whether_the_path_exists) {
    write_file(scratch("f"), "x");
    fs::create_symlink("f", scratch("link"));
    fs::create_symlink("gone", scratch("dangling"));
    struct find_case {
        std::string path;
        int32_t fd; // the tag is its low byte
        int8_t status;
        std::string log;
    };
    // The low bytes are 05, FF, 80, FF and 07, so three of the tags are negative when read as
    // signed bytes. The row "t" shows that a directory counts as found and that a relative path
    // starts at the ufs root.
    const find_case cases[] = {
        {scratch("f"), 5, RFS_STATUS_OK, ""},
        {"t", 0x123456FF, RFS_STATUS_OK, ""},
        {scratch("link"), 0x80, RFS_STATUS_OK, ""},
        {scratch("missing"), 511, RFS_STATUS_FAILED, "file: /cache/ufs/t/missing not found\n\r"},
        {scratch("dangling"), 7, RFS_STATUS_FAILED, "file: /cache/ufs/t/dangling not found\n\r"},
    };
    for (const find_case& c : cases) {
        SCOPED_TRACE(c.path);
        const answer got = ask(RFS_CMD_FIND, text_bytes(c.path), c.fd);
        ASSERT_TRUE(got.reply);
        EXPECT_EQ(got.reply->status, c.status);
        // Find has no data in either case; the status is the whole answer.
        EXPECT_TRUE(got.reply->data.empty());
        EXPECT_EQ(got.log, c.log);
    }
}

} // namespace
