// SPDX-License-Identifier: MIT
// The handle room in-process: open and close with the handle table, the six
// descriptor commands, and the refusal of every descriptor number that open
// did not hand to the client. Requests go through the assembler and the
// dispatcher, as on the channel; files live in the throw-away root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "handles/client_descriptors.h"
#include "handles/descriptor_io.h"
#include "handles/handle_table.h"
#include "handles/open_close.h"
#include "paths/listing.h"
#include "paths/path_rules.h"
#include "paths/storage_roots.h"
#include "tests/unit/channel_harness.h"

namespace {

using test::bytes;

constexpr char GOT_FRAME[] = "rFs svc got frame, resp\n\r";
constexpr char SCRATCH[] = "/cache/ufs/handles/";
// The first position an int32 cannot hold. The 1 is made an off_t before the shift, since a shift
// in int would overflow; the 4 GiB constant below compiles only where off_t is wider than 32 bits.
constexpr off_t TWO_GIB = off_t{1} << 31;
constexpr off_t FOUR_GIB = off_t{1} << 32;

// The line expected from the dispatcher for one request. Open's line names no descriptor, so fd
// plays no part there; the others print it signed, as in "fd -1, req read cmd". A command without
// a line is recorded as a failure, and the text returned then has an empty name.
std::string dispatcher_line(uint8_t cmd, int32_t fd) {
    const char* name = "";
    switch (cmd) {
    case RFS_CMD_CLOSE:
        name = "close";
        break;
    case RFS_CMD_READ:
        name = "read";
        break;
    case RFS_CMD_WRITE:
        name = "write";
        break;
    case RFS_CMD_LSEEK:
        name = "lseek";
        break;
    case RFS_CMD_FSIZE:
        name = "fsize";
        break;
    case RFS_CMD_FTRUNC:
        name = "ftrunc";
        break;
    case RFS_CMD_FLUSH:
        name = "flush";
        break;
    case RFS_CMD_OPEN:
        return "req open cmd\n\r";
    default:
        ADD_FAILURE() << "no line for command " << int{cmd};
    }
    return "fd " + std::to_string(fd) + ", req " + name + " cmd\n\r";
}

// Little-endian, as numbers travel in a packet: 100 becomes 64 00 00 00.
bytes u32_bytes(uint32_t value) {
    bytes out(4);
    rfs_store_le32(out.data(), value);
    return out;
}
// The same four bytes in two's complement: -1 becomes FF FF FF FF.
bytes i32_bytes(int32_t value) {
    return u32_bytes(static_cast<uint32_t>(value));
}
// The first argument is a copy that is extended and returned, so the caller's own bytes stay as
// they were.
bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes lseek_bytes(int32_t offset, int32_t whence) {
    return concat(i32_bytes(offset), i32_bytes(whence));
}

// Path, comma, 4 bytes of flags, comma, 4 bytes of mode: what follows the path is 10 bytes long,
// so the path "a" makes 11 bytes. The flags and mode may themselves hold a comma's byte value,
// which is why the fields are counted from the end.
bytes open_bytes(const std::string& path, uint32_t flags, uint32_t mode) {
    bytes out = test::as_bytes(path);
    out.push_back(RFS_OPEN_DELIMITER);
    out = concat(out, u32_bytes(flags));
    out.push_back(RFS_OPEN_DELIMITER);
    return concat(out, u32_bytes(mode));
}

// Seven times the index repeats every 256 bytes; the added i / 251 breaks that up, so data taken
// from a place 256 bytes off does not match. Byte 0 is 0, for example, and byte 256 is 1.
bytes pattern(size_t count, uint8_t seed = 0) {
    bytes out(count);
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    }
    return out;
}

// Old content is dropped, and the stream closes on return, so a descriptor opened afterwards finds
// the new bytes. A failure throws, which ends the test instead of letting it go on with the wrong
// file.
void write_file(const std::string& path, const bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A file that cannot be opened reads as no bytes, the same as an empty one.
bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A move by 0 reports the position without changing it. It gives the full off_t, where a reply has
// room for 32 bits.
off_t position_of(int fd) {
    return lseek(fd, 0, SEEK_CUR);
}

// Asking for the descriptor flags fails on a number that is not open and changes nothing on one
// that is.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A descriptor number that is closed right now.
int closed_number() {
    // The copy gets the lowest free number from 900 up. Later opens take the lowest free number
    // overall, so this one stays closed while a test uses it.
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD, 900);
    close(fd);
    return fd;
}

// Each test starts with an empty handle table, no client descriptors and an empty scratch
// directory. Service and test share one process, so a number returned by open can be given
// straight to lseek(), ftruncate() or fcntl() to set up a case or to see what a command really
// did.
class HandleRoom : public ::testing::Test {
  protected:
    void SetUp() override {
        prepare_storage_roots();
        // The table and the client record outlive a test, as they belong to the process and not to
        // the fixture, so both are cleared before a test as well as after it.
        clear_handle_table();
        clear_client_descriptors();
        std::filesystem::remove_all(SCRATCH);
        std::filesystem::create_directories(SCRATCH);
        channel.take_log(); // whatever set-up printed
    }
    void TearDown() override {
        // A test that failed half-way may leave client descriptors open.
        for (int32_t fd = 0; fd < RFS_CLIENT_DESCRIPTOR_LIMIT; ++fd) {
            // The record tells which numbers to close, so this loop has to run before the record
            // is cleared. Going by the record also keeps the test's own descriptors out of it.
            if (is_client_descriptor(fd)) {
                close(fd);
            }
        }
        clear_client_descriptors();
        clear_handle_table();
        std::filesystem::remove_all(SCRATCH);
    }

    // One request; its reply, which must exist.
    test::reply call(uint8_t cmd, int32_t fd, const bytes& data = {}) {
        // A missing reply throws, since there is nothing to return; a command that is expected to
        // stay unanswered is therefore sent with channel.request() directly.
        EXPECT_EQ(channel.request(cmd, fd, data), RFS_FRAME_OK);
        const std::optional<test::reply> answer = channel.take_reply();
        if (!answer) {
            throw std::runtime_error("no reply to command " + std::to_string(cmd));
        }
        EXPECT_EQ(answer->kind, RFS_KIND_FILE_PACKET);
        EXPECT_EQ(answer->cmd, cmd);
        // Open is the one path command sent through here; the other path commands go straight to
        // the channel, as their replies would fail this check.
        EXPECT_EQ(answer->origin,
                  cmd == RFS_CMD_OPEN ? RFS_ORIGIN_PATH_REPLY : RFS_ORIGIN_DESCRIPTOR_REPLY);
        return *answer;
    }

    // What the handler printed, after the assembler's and dispatcher's lines.
    // gtest prints its failures into the same captured log; cutting the text
    // keeps one failure from being quoted, escaped, into every later one.
    std::string handler_log(uint8_t cmd, int32_t fd) {
        constexpr size_t SHOWN = 256;
        // The log must hold the output of this one request and nothing older, or the prefix does
        // not match. That is why client_open() and client_close() empty it after their own
        // requests.
        const std::string log = channel.take_log();
        const std::string prefix = GOT_FRAME + dispatcher_line(cmd, fd);
        EXPECT_EQ(log.substr(0, prefix.size()), prefix);
        // A log shorter than the prefix is returned whole, so the failed comparison shows what was
        // printed instead.
        const std::string rest = log.size() >= prefix.size() ? log.substr(prefix.size()) : log;
        return rest.size() > SHOWN ? rest.substr(0, SHOWN) + "..." : rest;
    }

    // Open through the service; the 4-byte value of the reply (descriptor or -1).
    int32_t open_value(const bytes& data, int8_t tag = 5) {
        // Leaves the log in place for the caller's handler_log(). The status is the same for
        // success and failure, so the value alone tells them apart; a reply of the wrong size
        // gives -2, which is neither a descriptor nor the -1 of a refused open.
        const test::reply answer = call(RFS_CMD_OPEN, tag, data);
        EXPECT_EQ(answer.status, RFS_STATUS_FAILED); // whatever happened
        EXPECT_EQ(answer.fd, tag);
        EXPECT_EQ(answer.data.size(), RFS_VALUE_REPLY_SIZE);
        return answer.data.size() == RFS_VALUE_REPLY_SIZE ? rfs_load_le32_signed(answer.data.data())
                                                          : -2;
    }
    // For tests that need a descriptor and do not look at open's output, which is thrown away. A
    // refused open comes back as -1 without a recorded failure; the mode matters only when the
    // flags create a file.
    int32_t client_open(const std::string& path, int flags, mode_t mode = 0644) {
        const int32_t fd = open_value(open_bytes(path, static_cast<uint32_t>(flags), mode));
        channel.take_log();
        return fd;
    }
    int8_t client_close(int32_t fd) {
        const int8_t status = call(RFS_CMD_CLOSE, fd).status;
        channel.take_log();
        return status;
    }
    // The -2 for a reply of the wrong size is a value no test expects, so such a reply cannot pass
    // for an answer.
    static int32_t value_of(const test::reply& answer) {
        EXPECT_EQ(answer.data.size(), RFS_VALUE_REPLY_SIZE);
        return answer.data.size() == RFS_VALUE_REPLY_SIZE ? rfs_load_le32_signed(answer.data.data())
                                                          : -2;
    }

    // A file in the scratch directory with the given content, opened for the
    // client with flags.
    int32_t client_file(const std::string& name, const bytes& content, int flags = O_RDWR) {
        // Written before it is opened, so the descriptor starts at position 0 of fresh content. A
        // loop can use one name for every row: the size and bytes an earlier row left behind are
        // gone.
        write_file(SCRATCH + name, content);
        const int32_t fd = client_open(SCRATCH + name, flags);
        EXPECT_GE(fd, 0) << name;
        return fd;
    }

    test::channel_harness channel;
};

// ---- handle table -------------------------------------------------------

TEST_F(HandleRoom, TableTakesTheFirstFreeSlotAndIgnoresNegativeDescriptors) {
    // The -5 takes no slot, so 30, 31 and 32 fill slots 0 to 2. Releasing 31 opens a gap in slot
    // 1, and 33 goes there and not behind 32. The second 30 goes to slot 3, and its release frees
    // slot 0, which leaves free, 33, 32, 30.
    register_handle(-5);
    register_handle(30);
    register_handle(31);
    register_handle(32);
    release_handle(31);
    release_handle(-5);
    release_handle(99); // not held: nothing happens
    register_handle(33);
    // A number can sit twice when a failed close kept its slot and the number
    // came back from a later open; a release frees only the first.
    register_handle(30);
    release_handle(30);
    EXPECT_EQ(handle_table_state().slots[0], HANDLE_SLOT_FREE);
    EXPECT_EQ(handle_table_state().slots[1], 33);
    EXPECT_EQ(handle_table_state().slots[2], 32);
    EXPECT_EQ(handle_table_state().slots[3], 30);
    for (int slot = 4; slot < RFS_HANDLE_SLOTS; ++slot) {
        EXPECT_EQ(handle_table_state().slots[slot], HANDLE_SLOT_FREE) << slot;
    }
    EXPECT_EQ(channel.take_log(), "");
}

TEST_F(HandleRoom, The21stOpenIsUnrecordedButWorksAndAFreedSlotIsReused) {
    const std::string path = std::string(SCRATCH) + "many";
    write_file(path, {});
    std::vector<int32_t> recorded;
    for (int i = 0; i < RFS_HANDLE_SLOTS; ++i) {
        // Every open is of the same file, yet each gets a descriptor and a slot of its own: slot i
        // holds the number from open i. The handle table counts descriptors, not files.
        recorded.push_back(open_value(open_bytes(path, O_RDWR, 0)));
        ASSERT_GE(recorded.back(), 0);
        EXPECT_EQ(handler_log(RFS_CMD_OPEN, 0), "");
        EXPECT_EQ(handle_table_state().slots[i], recorded.back());
    }
    const int32_t extra = open_value(open_bytes(path, O_RDWR, 0));
    ASSERT_GE(extra, 0);
    // This line is the one sign that the table was full: the client still gets a working number in
    // the reply.
    EXPECT_EQ(handler_log(RFS_CMD_OPEN, 0), "opened too much file \n\r");
    for (int32_t slot : handle_table_state().slots) {
        EXPECT_NE(slot, extra);
    }

    // The unrecorded descriptor serves every command.
    test::reply answer = call(RFS_CMD_WRITE, extra, test::as_bytes("abc"));
    EXPECT_EQ(answer.status, RFS_STATUS_OK);
    EXPECT_EQ(value_of(answer), 3);
    EXPECT_EQ(value_of(call(RFS_CMD_FSIZE, extra)), 3);
    // From position 1 of 3 bytes a read that asks for 10 gets the 2 that are left, "bc". The cut
    // to 2 bytes further down then leaves "ab" in the file.
    EXPECT_EQ(value_of(call(RFS_CMD_LSEEK, extra, lseek_bytes(1, SEEK_SET))), 1);
    answer = call(RFS_CMD_READ, extra, u32_bytes(10));
    EXPECT_EQ(answer.status, RFS_STATUS_OK);
    EXPECT_EQ(answer.data, test::as_bytes("bc"));
    EXPECT_EQ(call(RFS_CMD_FTRUNC, extra, i32_bytes(2)).status, RFS_STATUS_OK);
    EXPECT_EQ(call(RFS_CMD_FLUSH, extra).status, RFS_STATUS_OK);
    EXPECT_EQ(read_file(path), test::as_bytes("ab"));
    channel.take_log();

    // Closing a recorded one frees its slot; the next open lands there.
    EXPECT_EQ(client_close(recorded[4]), RFS_STATUS_OK);
    EXPECT_EQ(handle_table_state().slots[4], HANDLE_SLOT_FREE);
    const int32_t reopened = open_value(open_bytes(path, O_RDONLY, 0));
    EXPECT_EQ(handler_log(RFS_CMD_OPEN, 0), "");
    // Slot 4 is the only free one in a full table, so a new open that is recorded at all must
    // appear there.
    EXPECT_EQ(handle_table_state().slots[4], reopened);
    // The loop at the end closes what this list names, so the list has to follow the new
    // descriptor.
    recorded[4] = reopened;

    // Closing the unrecorded one succeeds and leaves the table as it is.
    const handle_table full = handle_table_state();
    EXPECT_EQ(client_close(extra), RFS_STATUS_OK);
    // The left side is a copy made before the close, so this compares two states of the table and
    // not the table with itself.
    EXPECT_TRUE(std::equal(std::begin(full.slots), std::end(full.slots),
                           std::begin(handle_table_state().slots)));

    for (int32_t fd : recorded) {
        EXPECT_EQ(client_close(fd), RFS_STATUS_OK);
    }
    for (int32_t slot : handle_table_state().slots) {
        EXPECT_EQ(slot, HANDLE_SLOT_FREE);
    }
}

// ---- open ---------------------------------------------------------------

struct open_case {
    const char* name;
    bytes data;
    // The text after the assembler's and dispatcher's lines; empty also for a refusal the handler
    // does not mention.
    std::string handler_log;
    bool opens;
};

TEST_F(HandleRoom, OpenLocatesItsFieldsFromTheEndAndChecksLengthAndDelimiters) {
    const std::string dir = SCRATCH;
    // Paths of exactly 128 and 129 bytes, both existing, so only the length rule decides.
    const std::string path_128 = dir + std::string(RFS_PATH_ARG_MAX - dir.size(), 'p');
    // The directory is 19 bytes long, so 109 letters make 128 and this adds one more. With the 10
    // bytes behind the path the requests have 138 and 139 bytes, one on each side of the limit.
    const std::string path_129 = path_128 + "q";
    write_file(path_128, {});
    write_file(path_129, {});
    write_file(dir + "a", {});
    // The working directory belongs to the whole process. It is moved back at the end, before the
    // scratch directory is removed.
    ASSERT_EQ(chdir(SCRATCH), 0); // for the one-byte relative path

    bytes no_second_comma = open_bytes("a", O_RDONLY, 0);
    // In the 11 bytes built for "a" the commas sit at indexes 1 and 6. This spoils the one between
    // flags and mode, the next request the one right after the path; the length stays valid, so
    // the delimiter check is what refuses them.
    no_second_comma[no_second_comma.size() - RFS_OPEN_SECOND_COMMA_FROM_END] = ';';
    bytes no_first_comma = open_bytes("a", O_RDONLY, 0);
    no_first_comma[0] = 'a';
    no_first_comma[no_first_comma.size() - RFS_OPEN_FIRST_COMMA_FROM_END] = 'x';
    bytes nul_first = open_bytes(dir + "a", O_RDONLY, 0);
    // Length and commas still pass, so nothing is logged. The path is read up to its first NUL and
    // is therefore empty, which no file answers to.
    nul_first[0] = '\0';

    bytes trailer_only = open_bytes("a", O_RDONLY, 0);
    trailer_only.erase(trailer_only.begin());

    // In the row with an early NUL the path field is "a", NUL, "zz": the name ends at the NUL, so
    // the existing file "a" is opened and the rest is ignored. The last row asks for creation, so
    // the missing card and not a missing file is the reason for its refusal.
    const std::vector<open_case> cases = {
        {"one-byte path, n = 11", open_bytes("a", O_RDONLY, 0), "", true},
        {"128-byte path, n = 138", open_bytes(path_128, O_RDONLY, 0), "", true},
        {"129-byte path, n = 139", open_bytes(path_129, O_RDONLY, 0), "datalen is invalid\n\r",
         false},
        {"no path, n = 10", trailer_only, "datalen is invalid\n\r", false},
        {"no data", {}, "datalen is invalid\n\r", false},
        {"n = 5", bytes{'a', ',', 0, 0, 0}, "datalen is invalid\n\r", false},
        {"second ',' missing", no_second_comma, "delimiter is invalid\n\r", false},
        {"first ',' missing", no_first_comma, "delimiter is invalid\n\r", false},
        {"NUL as first path byte", nul_first, "", false},
        {"a path naming a NUL early",
         concat(test::as_bytes("a"), open_bytes(std::string(1, '\0') + "zz", O_RDONLY, 0)), "",
         true},
        {"missing file, no creation flag", open_bytes(dir + "missing", O_RDONLY, 0), "", false},
        {"under the SD root without a card",
         open_bytes("/media/sdcard/new", O_RDWR | O_CREAT, 0644), "sd card not insert!!!\n\r",
         false},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t value = open_value(c.data);
        // Read before the close below, which empties the log.
        EXPECT_EQ(handler_log(RFS_CMD_OPEN, 5), c.handler_log);
        if (c.opens) {
            ASSERT_GE(value, 0);
            EXPECT_TRUE(is_client_descriptor(value));
            // Each opened row is closed again, so slot 0 is free for the next one.
            EXPECT_EQ(handle_table_state().slots[0], value);
            EXPECT_EQ(client_close(value), RFS_STATUS_OK);
        } else {
            EXPECT_EQ(value, -1);
            EXPECT_EQ(handle_table_state().slots[0], HANDLE_SLOT_FREE);
        }
    }
    // The refusal comes before any open(), as O_CREAT would otherwise have left this file behind.
    EXPECT_FALSE(std::filesystem::exists("/media/sdcard/new"));
    ASSERT_EQ(chdir(RFS_UFS_ROOT), 0);
}

TEST_F(HandleRoom, OpenPassesFlagsAndModeUntranslatedAndACommaMaySitInThePath) {
    // The mask can be read only by setting it, so it is set to 0 and put back at once. The mode
    // check below needs it: under a mask of 077, for example, the requested 0604 gives a file of
    // mode 0600.
    const mode_t mask = umask(0);
    umask(mask);
    // The path holds a comma; only the two fixed positions are delimiters.
    const std::string path = std::string(SCRATCH) + "a,b";
    const int exclusive = O_WRONLY | O_CREAT | O_EXCL;
    const int32_t fd = client_open(path, exclusive, 0604);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0604 & ~mask);
    // Had the path been cut at its first comma, the file created would be "a".
    EXPECT_FALSE(std::filesystem::exists(std::string(SCRATCH) + "a"));
    // The file exists by now, so the same request fails; without the exclusive flag it would open
    // the file again.
    EXPECT_EQ(client_open(path, exclusive, 0604), -1); // O_EXCL reached open()
    EXPECT_EQ(client_close(fd), RFS_STATUS_OK);

    // O_APPEND from the client: writes land at the end whatever the position.
    write_file(path, test::as_bytes("xyz"));
    const int32_t appending = client_open(path, O_WRONLY | O_APPEND);
    ASSERT_GE(appending, 0);
    // A fresh descriptor stands at 0. Without the append flag this byte would replace the first
    // one and give "!yz".
    EXPECT_EQ(value_of(call(RFS_CMD_WRITE, appending, test::as_bytes("!"))), 1);
    EXPECT_EQ(client_close(appending), RFS_STATUS_OK);
    EXPECT_EQ(read_file(path), test::as_bytes("xyz!"));
}

TEST_F(HandleRoom, OpenUnderTheSdRootWorksOnceACardIsMounted) {
    // A small tmpfs plays the card, so the test needs the right to mount. Sizes and contents do
    // not matter here, just that something is mounted at this place.
    ASSERT_EQ(mount("card", "/media/sdcard", "tmpfs", 0, "size=1m"), 0);
    const int32_t fd = client_open("/media/sdcard/note", O_RDWR | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(client_close(fd), RFS_STATUS_OK);
    // Checked while the card is still mounted, as the file goes with it. The descriptor is closed
    // first because a file system with an open file cannot be unmounted this way.
    EXPECT_TRUE(std::filesystem::exists("/media/sdcard/note"));
    ASSERT_EQ(umount("/media/sdcard"), 0);
}

TEST_F(HandleRoom, OpenGivesBackADescriptorTheClientRecordCannotHold) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The highest number the system hands out is one below the soft limit, so the limit has to be
    // above the number this test wants to reach.
    if (limit.rlim_cur <= static_cast<rlim_t>(RFS_CLIENT_DESCRIPTOR_LIMIT)) {
        GTEST_SKIP() << "RLIMIT_NOFILE too low to reach descriptor " << RFS_CLIENT_DESCRIPTOR_LIMIT;
    }
    const std::string path = std::string(SCRATCH) + "f";
    write_file(path, {});
    const int base = open(path.c_str(), O_RDONLY);
    ASSERT_GE(base, 0);
    // Occupy every number below the limit, so the next open gets the limit itself.
    std::vector<int> fillers{base};
    // dup() returns the lowest free number, so once the last number below the limit has been
    // handed out there is no gap beneath it. The loop also ends when dup() fails with -1, which
    // the next line tells apart.
    while (fillers.back() >= 0 && fillers.back() < RFS_CLIENT_DESCRIPTOR_LIMIT - 1) {
        fillers.push_back(dup(base));
    }
    const bool filled = fillers.back() == RFS_CLIENT_DESCRIPTOR_LIMIT - 1;
    if (!filled) {
        for (int fd : fillers) {
            close(fd);
        }
        FAIL() << "could not occupy the numbers below " << RFS_CLIENT_DESCRIPTOR_LIMIT;
    }

    // The system's open() succeeds here with a number just past what the record can hold, and the
    // client is told -1 as for a file that could not be opened.
    EXPECT_EQ(open_value(open_bytes(path, O_RDONLY, 0)), -1);
    const std::string log = handler_log(RFS_CMD_OPEN, 5);
    EXPECT_FALSE(is_open(RFS_CLIENT_DESCRIPTOR_LIMIT)); // closed again, not leaked
    EXPECT_EQ(handle_table_state().slots[0], HANDLE_SLOT_FREE);
    for (int fd : fillers) {
        close(fd);
    }
    EXPECT_EQ(log, "");
}

// ---- close --------------------------------------------------------------

TEST_F(HandleRoom, CloseFreesTheSlotOnceAndASecondCloseFails) {
    const int32_t fd = client_file("c", test::as_bytes("data"));
    ASSERT_EQ(handle_table_state().slots[0], fd);
    test::reply answer = call(RFS_CMD_CLOSE, fd, test::as_bytes("ignored data"));
    // The data sent along with a close changes nothing: it is answered like one without data.
    EXPECT_EQ(answer.status, RFS_STATUS_OK);
    EXPECT_EQ(answer.fd, fd);
    EXPECT_TRUE(answer.data.empty());
    EXPECT_EQ(handler_log(RFS_CMD_CLOSE, fd), "");
    EXPECT_EQ(handle_table_state().slots[0], HANDLE_SLOT_FREE);
    EXPECT_FALSE(is_open(fd));

    answer = call(RFS_CMD_CLOSE, fd);
    // After the first close the number is no longer the client's, and the client learns of it from
    // the status alone, without a log line.
    EXPECT_EQ(answer.status, RFS_STATUS_FAILED);
    EXPECT_TRUE(answer.data.empty());
    EXPECT_EQ(handler_log(RFS_CMD_CLOSE, fd), "");
}

// ---- descriptors the client does not hold -------------------------------

struct refused_case {
    uint8_t cmd;
    bytes data;
    std::optional<int32_t> value; // the int32 answer, or no data at all
    std::string handler_log;
};

// Every descriptor command on a number open did not hand to the client is
// answered as on a descriptor that is not open, and touches nothing.
TEST_F(HandleRoom, DescriptorCommandsRefuseNumbersNotOpenedForTheClient) {
    // Every request has the right length, so the descriptor is what it is refused for. Most would
    // leave a trace if carried out: the write changes the content, the truncation empties the
    // file, and the seek to the end moves the position from 3 to 10. Close comes last, so the
    // others meet a number that is still open.
    const std::vector<refused_case> commands = {
        {RFS_CMD_READ, u32_bytes(16), std::nullopt, "err read\n\r"},
        {RFS_CMD_WRITE, test::as_bytes("zz"), -1, ""},
        {RFS_CMD_LSEEK, lseek_bytes(0, SEEK_END), 0, ""},
        {RFS_CMD_FSIZE, {}, 0, ""},
        {RFS_CMD_FTRUNC, i32_bytes(0), 0, ""},
        {RFS_CMD_FLUSH, {}, std::nullopt, ""},
        {RFS_CMD_CLOSE, {}, std::nullopt, ""},
    };

    // A file of the test's own, positioned at 3; the service must not see it.
    const std::string own_path = std::string(SCRATCH) + "own";
    write_file(own_path, test::as_bytes("0123456789"));
    const int own = open(own_path.c_str(), O_RDWR);
    ASSERT_GE(own, 0);
    ASSERT_EQ(lseek(own, 3, SEEK_SET), 3);

    // A stale number: the client's descriptor was closed and the number now
    // belongs to the test.
    const int32_t stale = client_file("stale", {});
    // Nothing may be opened between this close and the next open(): the system gives out the
    // lowest free number, and the case depends on that being the one just closed.
    ASSERT_EQ(client_close(stale), RFS_STATUS_OK);
    const int reused = open(own_path.c_str(), O_RDONLY);
    ASSERT_EQ(reused, stale) << "expected the lowest free number to be reused";

    // A byte waiting on the channel: reading the channel would take it.
    const uint8_t sentinel = 'Q';
    ASSERT_EQ(write(channel.peer(), &sentinel, 1), 1);

    const struct {
        const char* name;
        int32_t fd;
    } foreign[] = {
        {"the test's own file", own},         {"a stale client number", stale},
        {"the channel", channel_fd()},        {"standard output (the log)", STDOUT_FILENO},
        {"a closed number", closed_number()}, {"minus one", -1},
    };
    for (const auto& target : foreign) {
        for (const refused_case& c : commands) {
            SCOPED_TRACE(std::string(target.name) + ", command " + std::to_string(c.cmd));
            const test::reply answer = call(c.cmd, target.fd, c.data);
            EXPECT_EQ(answer.status, RFS_STATUS_FAILED);
            EXPECT_EQ(answer.fd, target.fd);
            // Commands that answer with a number still send all 4 bytes on a refusal, write a -1
            // and the others a 0; the rest send no data.
            if (c.value) {
                EXPECT_EQ(value_of(answer), *c.value);
            } else {
                EXPECT_TRUE(answer.data.empty());
            }
            EXPECT_EQ(handler_log(c.cmd, target.fd), c.handler_log);
        }
    }

    EXPECT_TRUE(is_open(own));
    EXPECT_TRUE(is_open(reused));
    EXPECT_TRUE(is_open(STDOUT_FILENO));
    // Still 3 although a read and a seek to the end were asked for on this number.
    EXPECT_EQ(position_of(own), 3);
    EXPECT_EQ(read_file(own_path), test::as_bytes("0123456789"));
    uint8_t waiting = 0;
    // Does not wait, so a byte that was taken makes the test fail here instead of hanging it.
    EXPECT_EQ(recv(channel_fd(), &waiting, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(waiting, sentinel);
    close(own);
    close(reused);
}

// ---- read and write -----------------------------------------------------

struct read_case {
    const char* name;
    off_t start;
    bytes request;
    // Counted in the file's content, so a row can say which part a capped or short read must
    // return.
    size_t expected_from; // the bytes expected are content[expected_from, +expected_count)
    size_t expected_count;
};

TEST_F(HandleRoom, ReadCapsItsCountAsUnsignedAndReturnsExactlyWhatWasRead) {
    const bytes content = pattern(2000);
    const int32_t fd = client_file("r", content, O_RDONLY);
    // The first and third counts are negative when read as signed, and a signed comparison with
    // the cap would let them through. The second asks for one byte more than the 1,486 a packet
    // holds. The last two rows show that an empty answer comes with an OK status: reaching the end
    // is not a failure.
    const std::vector<read_case> cases = {
        {"count FF FF FF FF", 0, u32_bytes(0xFFFFFFFF), 0, RFS_MAX_PACKET_DATA},
        {"count 1487", 10, u32_bytes(RFS_MAX_PACKET_DATA + 1), 10, RFS_MAX_PACKET_DATA},
        {"count 2^31", 0, u32_bytes(0x80000000), 0, RFS_MAX_PACKET_DATA},
        {"count 16", 100, u32_bytes(16), 100, 16},
        {"short read near the end", 1990, u32_bytes(100), 1990, 10},
        {"count 0", 5, u32_bytes(0), 5, 0},
        {"at the end", 2000, u32_bytes(16), 2000, 0},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(lseek(fd, c.start, SEEK_SET), c.start);
        const test::reply answer = call(RFS_CMD_READ, fd, c.request);
        EXPECT_EQ(answer.status, RFS_STATUS_OK);
        EXPECT_EQ(answer.fd, fd);
        const auto from = content.begin() + static_cast<long>(c.expected_from);
        EXPECT_EQ(answer.data, bytes(from, from + static_cast<long>(c.expected_count)));
        // The position moves by what was returned, not by what was asked for: a read of 100 from
        // 1990 ends at 2000. A client can go on reading after a capped answer without losing
        // bytes.
        EXPECT_EQ(position_of(fd), c.start + static_cast<off_t>(c.expected_count));
        EXPECT_EQ(handler_log(RFS_CMD_READ, fd), "");
    }
    EXPECT_EQ(client_close(fd), RFS_STATUS_OK);
}

TEST_F(HandleRoom, ReadWithADataLengthOtherThan4GetsNoReply) {
    const int32_t fd = client_file("r", pattern(50));
    // The length must be exactly 4. A longer request is not served from its first bytes, unlike
    // with lseek and ftrunc, which take what they need and ignore the rest.
    for (const bytes& request : {bytes{}, bytes(3, 0x10), bytes(5, 0x10), bytes(8, 0x10)}) {
        SCOPED_TRACE(request.size());
        ASSERT_EQ(channel.request(RFS_CMD_READ, fd, request), RFS_FRAME_OK);
        EXPECT_FALSE(channel.take_reply().has_value()); // "OK" alone
        EXPECT_EQ(handler_log(RFS_CMD_READ, fd), "read req packet invalid");
        // The request was dropped before any read(), so no data was lost to the client.
        EXPECT_EQ(position_of(fd), 0);
    }
    EXPECT_EQ(client_close(fd), RFS_STATUS_OK);
}

TEST_F(HandleRoom, ReadAndWriteAgainstTheAccessMode) {
    const int32_t write_only = client_file("w", test::as_bytes("abc"), O_WRONLY);
    test::reply answer = call(RFS_CMD_READ, write_only, u32_bytes(4));
    // The number is the client's own, so here the system's read() is what fails. The answer and
    // the log line are the same as for a number the client does not hold.
    EXPECT_EQ(answer.status, RFS_STATUS_FAILED);
    EXPECT_TRUE(answer.data.empty());
    EXPECT_EQ(handler_log(RFS_CMD_READ, write_only), "err read\n\r");

    const int32_t read_only = client_file("r", test::as_bytes("abc"), O_RDONLY);
    answer = call(RFS_CMD_WRITE, read_only, test::as_bytes("zz"));
    EXPECT_EQ(answer.status, RFS_STATUS_FAILED);
    // A write that fails answers -1, while one that wrote nothing answers 0; both carry the failed
    // status.
    EXPECT_EQ(value_of(answer), -1);
    EXPECT_EQ(handler_log(RFS_CMD_WRITE, read_only), "");
    EXPECT_EQ(read_file(std::string(SCRATCH) + "r"), test::as_bytes("abc"));

    EXPECT_EQ(client_close(write_only), RFS_STATUS_OK);
    EXPECT_EQ(client_close(read_only), RFS_STATUS_OK);
}

TEST_F(HandleRoom, WriteReportsItsCountAndNothingWrittenAsFailure) {
    const int32_t fd = client_file("w", {});
    // Exactly as much as one packet can carry, the largest write a client can make in one request.
    const bytes full = pattern(RFS_MAX_PACKET_DATA, 3);
    test::reply answer = call(RFS_CMD_WRITE, fd, full);
    EXPECT_EQ(answer.status, RFS_STATUS_OK);
    EXPECT_EQ(value_of(answer), RFS_MAX_PACKET_DATA);
    EXPECT_EQ(handler_log(RFS_CMD_WRITE, fd), "");

    answer = call(RFS_CMD_WRITE, fd, {});
    EXPECT_EQ(answer.status, RFS_STATUS_FAILED); // the peer relies on 0 meaning failure
    EXPECT_EQ(value_of(answer), 0);
    EXPECT_EQ(handler_log(RFS_CMD_WRITE, fd), "");

    EXPECT_EQ(client_close(fd), RFS_STATUS_OK);
    // Equal to the one full packet, so the empty write added nothing and cut nothing off.
    EXPECT_EQ(read_file(std::string(SCRATCH) + "w"), full);
}

TEST_F(HandleRoom, WriteOfMoreThanAPacketHoldsGetsNoReply) {
    // The assembler never delivers such a packet; the handler is its own guard.
    const int32_t fd = client_file("w", {});
    const bytes too_much(RFS_MAX_PACKET_DATA + 1, 'x');
    // Called past the assembler and the dispatcher, so neither an "OK" nor their log lines appear:
    // the channel and the log must both be quite empty, and the file as well.
    handle_write(
        {fd, static_cast<int8_t>(fd), too_much.data(), static_cast<uint16_t>(too_much.size())});
    EXPECT_TRUE(channel.take_channel().empty());
    EXPECT_EQ(channel.take_log(), "");
    EXPECT_EQ(client_close(fd), RFS_STATUS_OK);
    EXPECT_EQ(std::filesystem::file_size(std::string(SCRATCH) + "w"), 0u);
}

// ---- lseek --------------------------------------------------------------

struct lseek_case {
    const char* name;
    off_t file_size;
    off_t start;
    bytes request;
    int8_t status;
    int32_t value;
    // Read from the system and not from the reply, which could hide a descriptor that had moved
    // although the client was told otherwise.
    off_t position_after; // the descriptor's real position, full width
    std::string handler_log;
};

TEST_F(HandleRoom, LseekSignExtendsTheOffsetAndRefusesAPositionBeyond31Bits) {
    // A seek succeeds when its result lies between 0 and 2^31 - 1. The row that takes 2^31 - 1 off
    // a size of 4 GiB + 2,972 ends at 2,147,486,621, which is still too large, so it fails. Going
    // 10 back from 2 GiB + 5 gives 2^31 - 5, which is INT32_MAX - 4 and fits. Where a seek starts
    // does not matter: one from beyond 4 GiB to 2972 works.
    const std::vector<lseek_case> cases = {
        {"100 from SEEK_SET", 300, 0, lseek_bytes(100, SEEK_SET), RFS_STATUS_OK, 100, 100, ""},
        {"-1 from SEEK_SET", 300, 7, lseek_bytes(-1, SEEK_SET), RFS_STATUS_FAILED, 0, 7, ""},
        {"-10 from SEEK_END", 300, 0, lseek_bytes(-10, SEEK_END), RFS_STATUS_OK, 290, 290, ""},
        {"-5 from SEEK_CUR", 300, 50, lseek_bytes(-5, SEEK_CUR), RFS_STATUS_OK, 45, 45, ""},
        {"no such whence", 300, 7, lseek_bytes(0, 99), RFS_STATUS_FAILED, 0, 7, ""},
        // A position beyond 31 bits fails and leaves the descriptor where it
        // was: the peer is never told a position that is not the file's.
        {"SEEK_END of a size in 2^31 .. 2^32-1", TWO_GIB + 5, 0, lseek_bytes(0, SEEK_END),
         RFS_STATUS_FAILED, 0, 0, ""},
        {"SEEK_END of exactly 2 GiB", TWO_GIB, 7, lseek_bytes(0, SEEK_END), RFS_STATUS_FAILED, 0, 7,
         ""},
        {"SEEK_END to 2^31 - 1", TWO_GIB, 7, lseek_bytes(-1, SEEK_END), RFS_STATUS_OK, INT32_MAX,
         TWO_GIB - 1, ""},
        {"SEEK_END beyond 4 GiB", FOUR_GIB + 2972, 100, lseek_bytes(0, SEEK_END), RFS_STATUS_FAILED,
         0, 100, ""},
        {"SEEK_END back below 2 GiB", FOUR_GIB + 2972, 0, lseek_bytes(-(INT32_MAX), SEEK_END),
         RFS_STATUS_FAILED, 0, 0, ""},
        {"SEEK_CUR across 2 GiB", TWO_GIB + 5, TWO_GIB - 10, lseek_bytes(20, SEEK_CUR),
         RFS_STATUS_FAILED, 0, TWO_GIB - 10, ""},
        {"SEEK_CUR past 2 GiB beyond a small file's end", 300, TWO_GIB - 10,
         lseek_bytes(20, SEEK_CUR), RFS_STATUS_FAILED, 0, TWO_GIB - 10, ""},
        {"SEEK_CUR from beyond 4 GiB", FOUR_GIB + 2972, FOUR_GIB + 2972, lseek_bytes(0, SEEK_CUR),
         RFS_STATUS_FAILED, 0, FOUR_GIB + 2972, ""},
        {"SEEK_SET from beyond 4 GiB", FOUR_GIB + 2972, FOUR_GIB + 2972,
         lseek_bytes(2972, SEEK_SET), RFS_STATUS_OK, 2972, 2972, ""},
        {"SEEK_CUR back below 2 GiB", TWO_GIB + 5, TWO_GIB + 5, lseek_bytes(-10, SEEK_CUR),
         RFS_STATUS_OK, INT32_MAX - 4, TWO_GIB - 5, ""},
        {"12 data bytes use the first 8", 300, 0,
         concat(lseek_bytes(100, SEEK_SET), i32_bytes(SEEK_END)), RFS_STATUS_OK, 100, 100,
         "err req lseek packet"},
        {"4 data bytes do not seek", 300, 7, i32_bytes(100), RFS_STATUS_FAILED, 0, 7,
         "err req lseek packet"},
        {"no data does not seek", 300, 7, {}, RFS_STATUS_FAILED, 0, 7, "err req lseek packet"},
    };
    for (const lseek_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t fd = client_file("s", {});
        ASSERT_EQ(ftruncate(fd, c.file_size), 0); // sparse on tmpfs
        ASSERT_EQ(lseek(fd, c.start, SEEK_SET), c.start);
        const test::reply answer = call(RFS_CMD_LSEEK, fd, c.request);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.fd, fd);
        // A failed seek answers 0, which is also a valid position, so a client has to look at the
        // status first.
        EXPECT_EQ(value_of(answer), c.value);
        EXPECT_EQ(position_of(fd), c.position_after);
        // The log line does not decide the outcome: 12 data bytes are logged as a wrong packet and
        // still seek, while 4 or none are logged and do not.
        EXPECT_EQ(handler_log(RFS_CMD_LSEEK, fd), c.handler_log);
        EXPECT_EQ(client_close(fd), RFS_STATUS_OK);
    }
}

// Seven data bytes whose frame checksum is 0: read from beyond the data, the
// missing whence byte would be that checksum and make a valid SEEK_SET. The
// short request must still not seek.
TEST_F(HandleRoom, LseekWithFewerThan8BytesNeverTakesAWhenceFromTheFrame) {
    const int32_t fd = client_file("s", pattern(300));
    bytes data = {0, 1, 0, 0, 0, 0, 0}; // offset 256 and the first three whence bytes
    const bytes head = test::packet(RFS_CMD_LSEEK, fd, data);
    // The checksum is a sum of bytes modulo 256, taken while this byte is 0, so adding what is
    // missing to 256 makes it 0: a sum of 2A needs D6. The offset stays at 256 or more, so a seek
    // that did happen would show as a position other than 0.
    data[0] = static_cast<uint8_t>(0x100 -
                                   rfs_checksum8(head.data(), static_cast<uint16_t>(head.size())));
    const bytes request = test::packet(RFS_CMD_LSEEK, fd, data);
    // The case rests on this value: with another checksum the missing byte would not make a valid
    // whence, and the test would pass without trying anything.
    ASSERT_EQ(rfs_checksum8(request.data(), static_cast<uint16_t>(request.size())), 0);

    // Framed by hand because this exact packet has to arrive, with its seven data bytes and its
    // checksum of 0.
    ASSERT_EQ(channel.feed(test::frame(request)), RFS_FRAME_OK);
    const std::optional<test::reply> answer = channel.take_reply();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, RFS_STATUS_FAILED);
    EXPECT_EQ(value_of(*answer), 0);
    EXPECT_EQ(position_of(fd), 0);
    EXPECT_EQ(handler_log(RFS_CMD_LSEEK, fd), "err req lseek packet");
    EXPECT_EQ(client_close(fd), RFS_STATUS_OK);
}

// ---- fsize --------------------------------------------------------------

struct fsize_case {
    const char* name;
    off_t file_size;
    off_t position;
    int32_t value;
};

TEST_F(HandleRoom, FsizeReportsTheSizeAndRestoresThePositionInFullWidth) {
    // Two rows start beyond 4 GiB because a position restored in 32 bits would land at 3 or at 1
    // there. In the fourth row the low 32 bits are negative as an int32, so the answer is 0; in
    // the last they are 7.
    const std::vector<fsize_case> cases = {
        {"300 bytes at position 10", 300, 10, 300},
        {"empty file", 0, 0, 0},
        {"position beyond the end", 300, 5000, 300},
        {"size in 2^31 .. 2^32-1 reads as 0", TWO_GIB + 5, FOUR_GIB + 3, 0},
        {"size beyond 4 GiB: its low 32 bits", FOUR_GIB + 7, FOUR_GIB + 1, 7},
    };
    for (const fsize_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t fd = client_file("z", {});
        ASSERT_EQ(ftruncate(fd, c.file_size), 0);
        ASSERT_EQ(lseek(fd, c.position, SEEK_SET), c.position);
        const test::reply answer = call(RFS_CMD_FSIZE, fd, test::as_bytes("ignored"));
        // The status is OK even when the size does not fit, so an answer of 0 can mean an empty
        // file or one too large to report.
        EXPECT_EQ(answer.status, RFS_STATUS_OK);
        EXPECT_EQ(value_of(answer), c.value);
        EXPECT_EQ(position_of(fd), c.position);
        EXPECT_EQ(handler_log(RFS_CMD_FSIZE, fd), "");
        EXPECT_EQ(client_close(fd), RFS_STATUS_OK);
    }
}

// Every size travels as its low 32 bits: fsize reads them as int32 and
// answers 0 for a negative value, path fsize answers them as int32 whatever
// the sign, stat and the list entry carry them unsigned. Sparse files of
// 2 GiB and more, one per row, seen through all four commands.
TEST_F(HandleRoom, SizesOfTwoGibAndMoreTravelAsTheirLow32Bits) {
    struct size_case {
        off_t size;
        int32_t fsize;      // RFS_CMD_FSIZE
        int32_t path_fsize; // RFS_CMD_PATH_FSIZE
        uint32_t record;    // the stat record's and the list entry's field
    };
    // At 3 GiB the low 32 bits are C0000000: fsize answers 0, path fsize -2^30, and the two
    // records carry the bits as they are. At exactly 4 GiB they are all 0, so every command
    // reports an empty file. At 4 GiB + 2,972 all four agree on 2972.
    const size_case cases[] = {
        {TWO_GIB - 1, INT32_MAX, INT32_MAX, 0x7FFFFFFF},
        {TWO_GIB, 0, INT32_MIN, 0x80000000},
        {TWO_GIB + TWO_GIB / 2, 0, -(1 << 30), 0xC0000000},
        {FOUR_GIB - 1, 0, -1, 0xFFFFFFFF},
        {FOUR_GIB, 0, 0, 0},
        {FOUR_GIB + 2972, 2972, 2972, 2972},
        {FOUR_GIB + TWO_GIB + 5, 0, INT32_MIN + 5, 0x80000005},
    };
    const std::string dir = std::string(SCRATCH) + "big";
    const std::string path = dir + "/sparse";
    // A directory of its own, so the list request further down has this one file to return.
    std::filesystem::create_directories(dir);
    for (const size_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        const int32_t fd = client_file("big/sparse", {});
        ASSERT_EQ(ftruncate(fd, c.size), 0); // sparse on tmpfs
        const test::reply fsize = call(RFS_CMD_FSIZE, fd);
        EXPECT_EQ(fsize.status, RFS_STATUS_OK);
        EXPECT_EQ(value_of(fsize), c.fsize);

        // Sent past call(), which checks for the origin of a descriptor reply on everything but
        // open. The 5 is a tag here and not a descriptor.
        EXPECT_EQ(channel.request(RFS_CMD_PATH_FSIZE, 5, test::as_bytes(path)), RFS_FRAME_OK);
        std::optional<test::reply> answer = channel.take_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, RFS_STATUS_OK);
        EXPECT_EQ(value_of(*answer), c.path_fsize);

        EXPECT_EQ(channel.request(RFS_CMD_STAT, 5, test::as_bytes(path)), RFS_FRAME_OK);
        answer = channel.take_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, RFS_STATUS_OK);
        ASSERT_EQ(answer->data.size(), RFS_STAT_RECORD_SIZE);
        EXPECT_EQ(rfs_load_le32(answer->data.data() + RFS_STAT_SIZE), c.record);

        // The listing keeps its place between requests. It is reset before this one to begin at
        // the first entry, and again afterwards so that the next row or test does not carry on
        // from here.
        reset_list_cursor();
        EXPECT_EQ(channel.request(RFS_CMD_LIST, 5, test::as_bytes(dir)), RFS_FRAME_OK);
        answer = channel.take_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, RFS_STATUS_OK);
        ASSERT_EQ(answer->data.size(), RFS_LIST_ENTRY_SIZE);
        EXPECT_EQ(rfs_load_le32(answer->data.data() + RFS_LIST_ENTRY_FILE_SIZE), c.record);
        reset_list_cursor();
        channel.take_log();
        EXPECT_EQ(client_close(fd), RFS_STATUS_OK);
    }
}

TEST_F(HandleRoom, FsizeAndLseekOfADescriptorWithoutASizeReportFailure) {
    // A FIFO is a client descriptor on which every lseek() fails.
    const std::string fifo = std::string(SCRATCH) + "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Open for both directions, the pipe has its reader and writer in one descriptor, so the open
    // does not wait for a partner and the bytes written can be read back. Without O_NONBLOCK a
    // read of the empty pipe would hang the test.
    const int32_t fd = client_open(fifo, O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    test::reply answer = call(RFS_CMD_FSIZE, fd);
    EXPECT_EQ(answer.status, RFS_STATUS_FAILED);
    // The value is 0 as for a size that does not fit, but here the status says that there is no
    // size to report.
    EXPECT_EQ(value_of(answer), 0);
    answer = call(RFS_CMD_LSEEK, fd, lseek_bytes(0, SEEK_SET));
    EXPECT_EQ(answer.status, RFS_STATUS_FAILED);
    EXPECT_EQ(value_of(answer), 0);
    // Its data still flows.
    EXPECT_EQ(value_of(call(RFS_CMD_WRITE, fd, test::as_bytes("pipe"))), 4);
    EXPECT_EQ(call(RFS_CMD_READ, fd, u32_bytes(100)).data, test::as_bytes("pipe"));
    EXPECT_EQ(client_close(fd), RFS_STATUS_OK);
}

// ---- ftrunc and flush ---------------------------------------------------

struct ftrunc_case {
    const char* name;
    int flags;
    bytes request;
    int8_t status;
    // Taken from the file system by path, so it tells what happened to the file and not what the
    // reply claims.
    uintmax_t size_after;
    std::string handler_log;
};

TEST_F(HandleRoom, FtruncTakesASignExtendedLengthAndNeedsAll4Bytes) {
    // A length of -1 stays negative when widened and is refused; read as unsigned it would be
    // 4,294,967,295 and grow the file. Fewer than 4 bytes are not filled up: three zeros do not
    // count as a length of 0, which would empty the file.
    const std::vector<ftrunc_case> cases = {
        {"to 0", O_RDWR, i32_bytes(0), RFS_STATUS_OK, 0, ""},
        {"to 50", O_RDWR, i32_bytes(50), RFS_STATUS_OK, 50, ""},
        {"to 5000, growing", O_RDWR, i32_bytes(5000), RFS_STATUS_OK, 5000, ""},
        {"to -1", O_RDWR, i32_bytes(-1), RFS_STATUS_FAILED, 300, ""},
        {"8 data bytes use the first 4", O_RDWR, concat(i32_bytes(20), i32_bytes(7)), RFS_STATUS_OK,
         20, "err req ftrunc packet"},
        {"3 data bytes do not truncate", O_RDWR, bytes{0, 0, 0}, RFS_STATUS_FAILED, 300,
         "err req ftrunc packet"},
        {"no data does not truncate", O_RDWR, {}, RFS_STATUS_FAILED, 300, "err req ftrunc packet"},
        {"read-only descriptor", O_RDONLY, i32_bytes(0), RFS_STATUS_FAILED, 300, ""},
    };
    for (const ftrunc_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t fd = client_file("t", pattern(300), c.flags);
        const test::reply answer = call(RFS_CMD_FTRUNC, fd, c.request);
        EXPECT_EQ(answer.status, c.status);
        // The value is 0 for success and failure alike, so the status carries the whole result.
        EXPECT_EQ(value_of(answer), 0);
        EXPECT_EQ(handler_log(RFS_CMD_FTRUNC, fd), c.handler_log);
        EXPECT_EQ(std::filesystem::file_size(std::string(SCRATCH) + "t"), c.size_after);
        EXPECT_EQ(client_close(fd), RFS_STATUS_OK);
    }
}

TEST_F(HandleRoom, FlushAnswersWithoutData) {
    const int32_t fd = client_file("f", pattern(10));
    const test::reply answer = call(RFS_CMD_FLUSH, fd, test::as_bytes("ignored"));
    EXPECT_EQ(answer.status, RFS_STATUS_OK);
    EXPECT_TRUE(answer.data.empty());
    EXPECT_EQ(handler_log(RFS_CMD_FLUSH, fd), "");
    EXPECT_EQ(client_close(fd), RFS_STATUS_OK);
}

// ---- the protocol's worked examples, byte for byte ----------------------

TEST_F(HandleRoom, WorkedExamplesTravelByteForByte) {
    // Compares everything the channel sent, "OK" and frame, so one stray or missing byte fails it.
    // An ASSERT inside a lambda leaves just the lambda: the test goes on with the next exchange.
    const auto expect_exchange = [&](const bytes& request, const bytes& reply_packet) {
        ASSERT_EQ(channel.feed(test::frame(request)), RFS_FRAME_OK);
        EXPECT_EQ(channel.take_channel(), concat(test::as_bytes("OK"), test::frame(reply_packet)));
        channel.take_log();
    };
    ASSERT_EQ(chdir(SCRATCH), 0);
    // Open of the missing path "a", tag 5.
    const bytes open_a = {0x01, 0x10, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x61, 0x2C,
                          0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00};
    // The FF after the command is the status -1. The tag 5 comes back in the descriptor field, and
    // the last four bytes are the value -1 for a file that was not opened.
    expect_exchange(open_a,
                    {0x01, 0x11, 0x0A, 0xFF, 0x05, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});

    // The same request once "a" exists; the tag's upper bytes play no part.
    write_file("a", test::as_bytes("hello"));
    bytes open_a_tagged = open_a;
    // The field now reads 0x12345605, and the reply still carries 5: the tag is its lowest byte.
    open_a_tagged[5] = 0x56;
    open_a_tagged[6] = 0x34;
    open_a_tagged[7] = 0x12;
    // Fed without the helper, since the reply holds a descriptor number that is not known
    // beforehand. The exchanges below put that number into their bytes.
    ASSERT_EQ(channel.feed(test::frame(open_a_tagged)), RFS_FRAME_OK);
    const std::optional<test::reply> opened = channel.take_reply();
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(opened->fd, 5);
    const int32_t fd = rfs_load_le32_signed(opened->data.data());
    ASSERT_GE(fd, 0);
    ASSERT_LT(fd, 0x80); // so the fd field is one byte and three zeros
    const uint8_t d = static_cast<uint8_t>(fd);
    channel.take_log();

    // Asks for 16 bytes of a file of 5 and gets the 5 that spell "hello".
    expect_exchange({0x01, 0x00, 0x02, 0x00, d, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00},
                    {0x01, 0x01, 0x02, 0x00, d, 0x00, 0x00, 0x00, 0x68, 0x65, 0x6C, 0x6C, 0x6F});
    // Seeks to 100 (0x64) from the start, well past the end of the file; that is allowed, and the
    // reply repeats the position.
    expect_exchange({0x01, 0x00, 0x04, 0x00, d, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00},
                    {0x01, 0x01, 0x04, 0x00, d, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00});
    expect_exchange({0x01, 0x00, 0x07, 0x00, d, 0x00, 0x00, 0x00},
                    {0x01, 0x01, 0x07, 0x00, d, 0x00, 0x00, 0x00});
    expect_exchange({0x01, 0x00, 0x01, 0x00, d, 0x00, 0x00, 0x00},
                    {0x01, 0x01, 0x01, 0x00, d, 0x00, 0x00, 0x00});
    // The same close a second time: the number is no longer the client's, so the status byte turns
    // from 00 to FF.
    expect_exchange({0x01, 0x00, 0x01, 0x00, d, 0x00, 0x00, 0x00},
                    {0x01, 0x01, 0x01, 0xFF, d, 0x00, 0x00, 0x00});
    // A tag byte of 0x80 comes back sign-extended.
    bytes open_negative_tag = open_a;
    // As a signed byte 0x80 is -128, and widened to 32 bits that is FFFFFF80, sent as 80 FF FF FF.
    open_negative_tag[4] = 0x80;
    // With the file gone the open fails again, so the reply has a fixed value and there is no
    // descriptor to close.
    std::filesystem::remove("a");
    expect_exchange(open_negative_tag,
                    {0x01, 0x11, 0x0A, 0xFF, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(chdir(RFS_UFS_ROOT), 0);
}

} // namespace
