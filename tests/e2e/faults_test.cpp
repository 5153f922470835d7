// SPDX-License-Identifier: MIT
// Faults the daemon must survive, end to end in its throw-away root: a full
// file system, a read-only one, directories it cannot open, the card pulled
// during a transfer and during a walk, noise on the channel and a peer that
// gives up on a frame half-way. After each, the daemon keeps answering,
// keeps what was written and holds no descriptor more than before.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer/client.h"
#include "peer/frame_codec.h"
#include "peer/request_data.h"
#include "protocol/protocol.h"
#include "tests/e2e/conversation.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

struct conversation : conversation_base {
    // The daemon's log is buffered apart from its replies: wait for a line.
    bool logged(const std::string& line, size_t from) {
        return session.wait_for_stdout(line, from, std::chrono::seconds(2)) != std::string::npos;
    }
    // One read's worth of bytes, then its loop line up to the line feed (the
    // carriage return after it stays in the daemon's stdio buffer until its
    // next line); returns what came back on the channel, waiting up to
    // first_byte for its first byte when an answer is due.
    peer::bytes read_exchange(const peer::bytes& bytes,
                              std::chrono::milliseconds first_byte = std::chrono::milliseconds(0)) {
        const size_t from = log_size();
        send_bytes(session, bytes);
        const size_t line =
            session.wait_for_stdout("rFsi search ret ", from, std::chrono::seconds(5));
        if (line == std::string::npos ||
            session.wait_for_stdout("\n", line, std::chrono::seconds(5)) == std::string::npos) {
            throw std::runtime_error("no loop line after " + hex_text(bytes));
        }
        return take_channel_bytes(session, first_byte);
    }
};

// The daemon's open descriptors, seen from the host.
std::set<int> daemon_descriptors(sandbox::daemon_session& session) {
    std::set<int> fds;
    const std::string dir = "/proc/" + std::to_string(session.daemon_pid()) + "/fd";
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr) {
        throw std::runtime_error("cannot list " + dir);
    }
    while (const dirent* entry = readdir(stream)) {
        if (entry->d_name[0] != '.') {
            fds.insert(std::stoi(entry->d_name));
        }
    }
    closedir(stream);
    return fds;
}

// Runs a mount (or any call that returns 0 or sets errno) inside the root.
void inside_or_fail(sandbox::daemon_session& session, const std::string& what,
                    const std::function<int()>& call) {
    const int saved = session.run_inside([&call] { return call() == 0 ? 0 : errno; });
    if (saved != 0) {
        throw std::runtime_error(what + ": " + strerror(saved));
    }
}

void write_inside(sandbox::daemon_session& session, const std::string& path,
                  const std::string& content) {
    inside_or_fail(session, "write " + path, [&] {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        return out ? 0 : (errno = EIO, -1);
    });
}

void mkdir_inside(sandbox::daemon_session& session, const std::string& path) {
    inside_or_fail(session, "mkdir " + path, [&] { return mkdir(path.c_str(), 0700); });
}

// Every entry under dir inside the root, with its type, size and content:
// two snapshots are equal only if nothing changed.
std::string tree_snapshot(sandbox::daemon_session& session, const std::string& dir) {
    return inside_text(session, [dir] {
        static std::ostringstream* out;
        std::ostringstream text;
        out = &text;
        nftw(
            dir.c_str(),
            [](const char* path, const struct stat* st, int, FTW*) {
                *out << path;
                if (S_ISREG(st->st_mode)) {
                    std::ifstream in(path, std::ios::binary);
                    *out << " file " << st->st_size << ' '
                         << std::string(std::istreambuf_iterator<char>(in), {});
                } else {
                    *out << (S_ISDIR(st->st_mode) ? " dir" : " other");
                }
                *out << '\n';
                return 0;
            },
            16, FTW_PHYS);
        return text.str();
    });
}

peer::bytes pattern(size_t count, unsigned seed) {
    peer::bytes out(count);
    std::mt19937 random(seed);
    for (uint8_t& b : out) {
        b = static_cast<uint8_t>(random());
    }
    return out;
}

peer::bytes read_all(peer::client& client, int32_t fd) {
    peer::bytes back;
    EXPECT_EQ(client.lseek(fd, 0, SEEK_SET).value, 0);
    for (;;) {
        const auto chunk = client.read(fd, RFS_MAX_PACKET_DATA);
        EXPECT_TRUE(chunk.ok());
        if (!chunk.ok() || chunk.value.empty()) {
            return back;
        }
        back.insert(back.end(), chunk.value.begin(), chunk.value.end());
    }
}

// ---- File systems that refuse ------------------------------------------------

TEST(Faults, AFullFileSystemAnswersEveryWriteAndLosesNothingWritten) {
    conversation talk;
    // A small file system of its own at the ufs root; the daemon's working
    // directory is the directory underneath, so every path here is absolute.
    inside_or_fail(talk.session, "mount a 256 KiB tmpfs", [] {
        return mount("tmpfs", "/cache/ufs", "tmpfs", MS_NOSUID | MS_NODEV, "size=256k");
    });
    const std::set<int> before = daemon_descriptors(talk.session);
    const std::string kept_text = "written before the disk filled up";
    const int32_t kept = talk.client.open("/cache/ufs/kept.txt", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(talk.client.write(kept, peer::bytes(kept_text.begin(), kept_text.end())).ok());
    ASSERT_TRUE(talk.client.close(kept).ok());

    const int32_t fill = talk.client.open("/cache/ufs/fill.bin", O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fill, 0);
    const peer::bytes chunk = pattern(RFS_MAX_PACKET_DATA, 1);
    peer::bytes model;
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
        const auto written = talk.client.write(fill, chunk);
        if (written.ok()) {
            ASSERT_GT(written.value, 0);
            model.insert(model.end(), chunk.begin(), chunk.begin() + written.value);
        } else {
            // No space: write() failed and the reply carries its -1.
            EXPECT_EQ(written.value, -1);
            refused = true;
        }
    }
    ASSERT_TRUE(refused) << "the 256 KiB file system never filled up";
    EXPECT_GT(model.size(), 100000u);

    // Later requests are served, and what was written is all there.
    EXPECT_EQ(talk.client.fsize(fill).value, static_cast<int32_t>(model.size()));
    EXPECT_EQ(read_all(talk.client, fill), model);
    EXPECT_EQ(talk.client.stat("/cache/ufs/fill.bin").value.size, model.size());
    EXPECT_TRUE(talk.client.find("/cache/ufs/kept.txt").ok());
    const int32_t other = talk.client.open("/cache/ufs/other.bin", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(talk.client.write(other, chunk).ok());

    // Room again once the big file is cut down.
    ASSERT_TRUE(talk.client.ftrunc(fill, static_cast<int32_t>(model.size() / 2)).ok());
    EXPECT_TRUE(talk.client.write(other, chunk).ok());
    EXPECT_TRUE(talk.client.close(other).ok());
    EXPECT_TRUE(talk.client.close(fill).ok());

    const int32_t reopened = talk.client.open("/cache/ufs/kept.txt", O_RDONLY, 0);
    ASSERT_GE(reopened, 0);
    EXPECT_EQ(read_all(talk.client, reopened), peer::bytes(kept_text.begin(), kept_text.end()));
    EXPECT_TRUE(talk.client.close(reopened).ok());
    EXPECT_EQ(daemon_descriptors(talk.session), before);
}

TEST(Faults, AReadOnlyFileSystemRefusesEveryChangeAndNothingChanges) {
    conversation talk;
    mkdir_inside(talk.session, "/cache/ufs/ro");
    mkdir_inside(talk.session, "/cache/ufs/ro/sub");
    write_inside(talk.session, "/cache/ufs/ro/a.txt", "alpha");
    write_inside(talk.session, "/cache/ufs/ro/sub/b.txt", "beta");
    inside_or_fail(talk.session, "bind /cache/ufs/ro read-only", [] {
        if (mount("/cache/ufs/ro", "/cache/ufs/ro", nullptr, MS_BIND, nullptr) != 0) {
            return -1;
        }
        return mount(nullptr, "/cache/ufs/ro", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    });
    const std::string snapshot = tree_snapshot(talk.session, "/cache/ufs/ro");
    const std::set<int> before = daemon_descriptors(talk.session);

    EXPECT_EQ(talk.client.open("/cache/ufs/ro/a.txt", O_RDWR, 0), -1);
    EXPECT_EQ(talk.client.open("/cache/ufs/ro/a.txt", O_RDONLY | O_TRUNC, 0), -1);
    EXPECT_EQ(talk.client.open("/cache/ufs/ro/new.txt", O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_FALSE(talk.client.mkdir("/cache/ufs/ro/newdir").ok());
    EXPECT_FALSE(talk.client.move("/cache/ufs/ro/a.txt", "/cache/ufs/ro/c.txt").ok());
    EXPECT_FALSE(talk.client.move("/cache/ufs/ro/sub", "/cache/ufs/moved").ok());

    // A descriptor opened for reading changes nothing either.
    const int32_t fd = talk.client.open("/cache/ufs/ro/a.txt", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    const auto written = talk.client.write(fd, peer::bytes{'x'});
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(written.value, -1);
    EXPECT_FALSE(talk.client.ftrunc(fd, 0).ok());
    EXPECT_TRUE(talk.client.close(fd).ok());

    // A named file that cannot be deleted is reported; failures beneath a
    // named directory are not, so emptying one answers 0 and keeps it all.
    EXPECT_FALSE(talk.client.remove("/cache/ufs/ro/a.txt").ok());
    EXPECT_TRUE(talk.client.remove("/cache/ufs/ro/*").ok());

    EXPECT_EQ(tree_snapshot(talk.session, "/cache/ufs/ro"), snapshot);
    EXPECT_EQ(daemon_descriptors(talk.session), before);
}

// Root opens any directory whatever its mode, so the directory that cannot be
// opened is made by running the daemon out of descriptors (its own limit,
// lowered from outside), which is also how a board's daemon would meet it.
TEST(Faults, DirectoriesThatCannotBeOpenedFailRemoveAndListAlone) {
    conversation talk;
    mkdir_inside(talk.session, "/cache/ufs/tree");
    mkdir_inside(talk.session, "/cache/ufs/tree/sub");
    write_inside(talk.session, "/cache/ufs/tree/top1", "1");
    write_inside(talk.session, "/cache/ufs/tree/top2", "2");
    write_inside(talk.session, "/cache/ufs/tree/sub/inner", "3");
    const std::set<int> before = daemon_descriptors(talk.session);
    ASSERT_EQ(*before.rbegin() + 1, static_cast<int>(before.size())) << "descriptors with gaps";
    const pid_t daemon = talk.session.daemon_pid();
    rlimit saved{};
    ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, nullptr, &saved), 0);
    const auto allow_more = [&](rlim_t free_descriptors) {
        rlimit lowered = saved;
        lowered.rlim_cur = before.size() + free_descriptors;
        ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &lowered, nullptr), 0);
    };

    // Room for one directory: the named one opens, its subdirectory does not.
    // Failures beneath the named directory are not reported.
    allow_more(1);
    EXPECT_TRUE(talk.client.remove("/cache/ufs/tree/*").ok());
    EXPECT_EQ(tree_snapshot(talk.session, "/cache/ufs/tree"),
              "/cache/ufs/tree dir\n/cache/ufs/tree/sub dir\n/cache/ufs/tree/sub/inner file 1 3\n");

    // No room at all: the named directory itself cannot be opened.
    allow_more(0);
    size_t from = talk.log_size();
    EXPECT_FALSE(talk.client.remove("/cache/ufs/tree/sub").ok());
    EXPECT_TRUE(talk.logged("file: /cache/ufs/tree/sub delete failed\n\r", from));
    ASSERT_TRUE(talk.client.chdir("/cache/ufs/tree").ok());
    const auto listed = talk.client.list_next("/cache/ufs/tree");
    EXPECT_FALSE(listed.ok());
    EXPECT_TRUE(listed.value.end_of_walk());
    EXPECT_TRUE(talk.client.find("tree").ok()) << "listing did not go back to /cache/ufs/";
    EXPECT_EQ(talk.client.open("/cache/ufs/tree/top9", O_WRONLY | O_CREAT, 0600), -1);
    // The card's guard cannot read the mount table either, and refuses.
    from = talk.log_size();
    EXPECT_FALSE(talk.client.find("/media/sdcard/x").ok());
    EXPECT_TRUE(talk.logged("Failed to read /proc/mounts file\n", from));

    // With its descriptors back, the same requests succeed.
    ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &saved, nullptr), 0);
    EXPECT_TRUE(talk.client.remove("/cache/ufs/tree/*").ok());
    EXPECT_EQ(tree_snapshot(talk.session, "/cache/ufs/tree"), "/cache/ufs/tree dir\n");
    const auto empty = talk.client.list_next("/cache/ufs/tree");
    EXPECT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value.end_of_walk());
    EXPECT_EQ(daemon_descriptors(talk.session), before);
}

// ---- The card pulled -------------------------------------------------------------

TEST(Faults, TheCardEjectedDuringATransferLeavesTheDaemonServing) {
    conversation talk;
    talk.session.insert_card("16m");
    const std::set<int> before = daemon_descriptors(talk.session);
    const int32_t local = talk.client.open("/cache/ufs/local.bin", O_RDWR | O_CREAT, 0600);
    const int32_t song = talk.client.open("/media/sdcard/song.bin", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(local, 0);
    ASSERT_GE(song, 0);
    peer::bytes local_model;
    for (int i = 0; i < 40; ++i) {
        if (i == 20) {
            talk.session.eject_card();
        }
        const peer::bytes chunk = pattern(RFS_MAX_PACKET_DATA, static_cast<unsigned>(i));
        // Each write is answered, on the card or not; the one to the local
        // file always succeeds.
        const auto to_card = talk.client.write(song, chunk);
        EXPECT_TRUE(to_card.status == RFS_STATUS_OK || to_card.status == RFS_STATUS_FAILED);
        ASSERT_TRUE(talk.client.write(local, chunk).ok());
        local_model.insert(local_model.end(), chunk.begin(), chunk.end());
    }
    EXPECT_GE(talk.client.fsize(song).value, 0);
    EXPECT_TRUE(talk.client.close(song).ok());

    size_t from = talk.log_size();
    EXPECT_EQ(talk.client.open("/media/sdcard/song.bin", O_RDONLY, 0), -1);
    EXPECT_FALSE(talk.client.find("/media/sdcard/song.bin").ok());
    EXPECT_TRUE(talk.logged("sd card not insert!!!\n\r", from));
    EXPECT_EQ(read_all(talk.client, local), local_model);
    EXPECT_TRUE(talk.client.close(local).ok());

    // A new card is a new, empty file system, and works.
    talk.session.insert_card("16m");
    EXPECT_FALSE(talk.client.find("/media/sdcard/song.bin").ok());
    const int32_t fresh = talk.client.open("/media/sdcard/fresh.bin", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fresh, 0);
    EXPECT_TRUE(talk.client.write(fresh, peer::bytes{1, 2, 3}).ok());
    EXPECT_TRUE(talk.client.close(fresh).ok());
    EXPECT_EQ(daemon_descriptors(talk.session), before);
}

TEST(Faults, TheCardEjectedDuringAWalkEndsTheWalkCleanly) {
    conversation talk;
    talk.session.insert_card("16m");
    mkdir_inside(talk.session, "/media/sdcard/d");
    const std::set<std::string> names = {"e1", "e2", "e3", "e4"};
    for (const std::string& name : names) {
        write_inside(talk.session, "/media/sdcard/d/" + name, name);
    }
    const std::set<int> before = daemon_descriptors(talk.session);

    const auto first = talk.client.list_next("/media/sdcard/d");
    ASSERT_TRUE(first.ok());
    std::set<std::string> seen = {first.value.name};
    talk.session.eject_card();

    // The guard refuses the card's path and leaves the walk as it was.
    const size_t from = talk.log_size();
    const auto refused = talk.client.list_next("/media/sdcard/d");
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(refused.value.end_of_walk());
    EXPECT_TRUE(talk.logged("sd card not insert!!!\n\r", from));

    // Another card goes in within the idle limit: the walk's stream still
    // reads the pulled card's directory, to its end, and is then closed.
    talk.session.insert_card("16m");
    for (int step = 0; step < 10; ++step) {
        const auto next = talk.client.list_next("/media/sdcard/d");
        ASSERT_TRUE(next.ok());
        if (next.value.end_of_walk()) {
            break;
        }
        seen.insert(next.value.name);
    }
    EXPECT_EQ(seen, names);
    EXPECT_EQ(daemon_descriptors(talk.session), before);
    // A new walk looks at the new card, which has no such directory.
    const auto fresh = talk.client.list_next("/media/sdcard/d");
    EXPECT_FALSE(fresh.ok());
    EXPECT_TRUE(fresh.value.end_of_walk());
    EXPECT_EQ(daemon_descriptors(talk.session), before);
}

// ---- Noise on the channel ----------------------------------------------------------

// The loop's result codes ("rFsi search ret N") printed in text.
std::vector<int> loop_results(const std::string& text) {
    static const std::regex line("rFsi search ret (\\d+)\n");
    std::vector<int> results;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
        results.push_back(std::stoi((*it)[1]));
    }
    return results;
}

peer::bytes request_frame(uint8_t cmd, int32_t fd, const peer::bytes& data) {
    return peer::wrap_frame(peer::build_packet(cmd, fd, data, peer::request_origin(cmd)));
}

peer::bytes reply_bytes(uint8_t cmd, int32_t fd, int8_t status, const peer::bytes& data) {
    peer::bytes out = {'O', 'K'};
    const peer::bytes frame =
        peer::wrap_frame(peer::build_packet(cmd, fd, data, peer::reply_origin(cmd),
                                            RFS_KIND_FILE_PACKET, static_cast<uint8_t>(status)));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

peer::bytes le32(int32_t value) {
    peer::bytes out(4);
    rfs_store_le32_signed(out.data(), value);
    return out;
}

// A frame that overruns any pending one and cannot start one itself: after
// it the assembler is idle, whatever came before.
const peer::bytes RECOVERY(RFS_MAX_FRAME_SIZE, 0x00);

// One noise write of at most one read's size: random bytes, a frame cut
// short, two frames in one read, a frame longer than it says, or a head that
// declares more than the protocol allows.
peer::bytes noise(std::mt19937& random, const peer::bytes& sample) {
    std::uniform_int_distribution<size_t> length(1, RFS_MAX_FRAME_SIZE);
    switch (random() % 5) {
    case 0: {
        peer::bytes junk(length(random));
        for (uint8_t& b : junk) {
            b = static_cast<uint8_t>(random());
        }
        if (random() % 2 == 0) {
            junk[0] = RFS_FRAME_START; // looks like a head often enough to go pending
        }
        return junk;
    }
    case 1:
        return peer::bytes(sample.begin(), sample.begin() + 1 + random() % (sample.size() - 1));
    case 2: {
        peer::bytes doubled = sample;
        doubled.insert(doubled.end(), sample.begin(), sample.end());
        return doubled;
    }
    case 3: {
        peer::bytes longer = sample;
        longer.resize(sample.size() + 1 + random() % 100, static_cast<uint8_t>(random()));
        return longer;
    }
    default: {
        peer::bytes head = {RFS_FRAME_START, 0, 0, RFS_FRAME_START};
        const uint16_t declared = static_cast<uint16_t>(RFS_MAX_PACKET_SIZE + 1 + random() % 60000);
        head[1] = static_cast<uint8_t>(declared >> 8);
        head[2] = static_cast<uint8_t>(declared);
        head.resize(6 + random() % 1000, 0x5A);
        return head;
    }
    }
}

TEST(Faults, TenThousandNoiseWritesLeaveEveryLaterRequestAnsweredCorrectly) {
    constexpr int NOISE_WRITES = 10000;
    conversation talk;
    write_inside(talk.session, "/cache/ufs/n.txt", "hello, noise");
    const std::set<int> before = daemon_descriptors(talk.session);
    const int32_t fd = talk.client.open("/cache/ufs/n.txt", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // The client returns with the reply; the open's loop line follows it.
    ASSERT_TRUE(talk.logged("rFsi search ret 0\n", 0));
    // The valid requests, each with the exact bytes of its answer.
    const struct {
        peer::bytes request, answer;
    } valid[] = {
        {request_frame(RFS_CMD_FSIZE, fd, {}),
         reply_bytes(RFS_CMD_FSIZE, fd, RFS_STATUS_OK, le32(12))},
        {request_frame(RFS_CMD_LSEEK, fd, peer::lseek_data(7, SEEK_SET)),
         reply_bytes(RFS_CMD_LSEEK, fd, RFS_STATUS_OK, le32(7))},
        {request_frame(RFS_CMD_LSEEK, fd, peer::lseek_data(0, SEEK_END)),
         reply_bytes(RFS_CMD_LSEEK, fd, RFS_STATUS_OK, le32(12))},
        {request_frame(RFS_CMD_FIND, 0x22, peer::path_data("n.txt")),
         reply_bytes(RFS_CMD_FIND, 0x22, RFS_STATUS_OK, {})},
    };
    std::mt19937 random(20261222);
    const size_t start = talk.log_size();
    int answered = 0;
    for (int i = 0; i < NOISE_WRITES; ++i) {
        const auto& pick = valid[i % 4 == 3 ? 3 : i % 3];
        talk.read_exchange(noise(random, pick.request));
        talk.read_exchange(RECOVERY);
        const peer::bytes answer = talk.read_exchange(pick.request, std::chrono::milliseconds(500));
        ASSERT_EQ(hex_text(answer), hex_text(pick.answer))
            << "after noise write " << i << "; log: " << shown(talk.log_since(start));
        ++answered;
    }
    EXPECT_EQ(answered, NOISE_WRITES);
    // One loop line per write: every write was read whole, so each valid
    // request did start at a read boundary.
    const std::vector<int> results = loop_results(talk.log_since(start));
    ASSERT_EQ(results.size(), 3u * NOISE_WRITES);
    std::set<int> noise_results, recovery_results;
    for (int i = 0; i < NOISE_WRITES; ++i) {
        noise_results.insert(results[3u * i]);
        recovery_results.insert(results[3u * i + 1]);
        EXPECT_EQ(results[3u * i + 2], 0) << "request after noise write " << i;
    }
    // The noise reached every refusal of the assembler, and left frames
    // pending that only the recovery block's overrun ended.
    EXPECT_EQ(noise_results,
              (std::set<int>{RFS_FRAME_BAD_START, RFS_FRAME_BAD_MARK, RFS_FRAME_BAD_LENGTH,
                             RFS_FRAME_TOO_SHORT, RFS_FRAME_OVERRUN, RFS_FRAME_PENDING}));
    EXPECT_EQ(recovery_results, (std::set<int>{RFS_FRAME_BAD_START, RFS_FRAME_OVERRUN}));
    EXPECT_TRUE(talk.client.close(fd).ok());
    EXPECT_EQ(daemon_descriptors(talk.session), before);
}

// The peer gives up on a frame and starts a new one. Whether the new frame
// overruns the pending one or is swallowed by it, the service recovers and a
// frame sent again afterwards is answered.
TEST(Faults, APeerThatAbandonsAFrameHalfWayIsAnsweredOnceItStartsAfresh) {
    conversation talk;
    write_inside(talk.session, "/cache/ufs/f.txt", "abandon");
    const peer::bytes stat_request = request_frame(RFS_CMD_FIND, 5, peer::path_data("f.txt"));
    const peer::bytes answer = reply_bytes(RFS_CMD_FIND, 5, RFS_STATUS_OK, {});
    peer::bytes big_packet = peer::build_packet(RFS_CMD_WRITE, 3, peer::bytes(1200, 'w'), 0x00);
    const peer::bytes big = peer::wrap_frame(big_packet);

    struct abandon_case {
        const char* name;
        peer::bytes first;             // the abandoned start
        std::vector<peer::bytes> then; // what the peer sends next, one read each
        std::vector<int> expected;     // their loop results
    } cases[] = {
        // The new frame is longer than what the old one still needs: overrun.
        {"new frame overruns",
         peer::bytes(stat_request.begin(), stat_request.begin() + 8),
         {stat_request},
         {7}},
        // The new frame fits in what the big one still needs: swallowed, then
        // the recovery block overruns it.
        {"new frame swallowed",
         peer::bytes(big.begin(), big.begin() + 1000),
         {stat_request, RECOVERY},
         {8, 7}},
        // The new frame exactly completes the old one's count: judged as its
        // end, and refused.
        {"new frame completes the count",
         peer::bytes(big.begin(), big.end() - static_cast<long>(stat_request.size())),
         {stat_request},
         {5}},
    };
    for (const abandon_case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t from = talk.log_size();
        EXPECT_TRUE(talk.read_exchange(c.first).empty());
        for (const peer::bytes& piece : c.then) {
            EXPECT_TRUE(talk.read_exchange(piece).empty());
        }
        std::vector<int> expected = {8};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(loop_results(talk.log_since(from)), expected);
        EXPECT_EQ(hex_text(talk.read_exchange(stat_request, std::chrono::milliseconds(500))),
                  hex_text(answer));
    }
}

} // namespace
