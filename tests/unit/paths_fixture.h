// SPDX-License-Identifier: MIT
// Fixture of the path room's in-process tests: requests go through the
// assembler and the dispatcher as on the channel, inside the throw-away root
// the unit test binary runs in. Each test starts with the storage roots, the
// ufs root as working directory, no walk open and an empty scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "paths/listing.h"
#include "paths/storage_roots.h"
#include "tests/unit/channel_harness.h"

namespace paths_test {

namespace fs = std::filesystem;
using test::bytes;

constexpr char SCRATCH[] = "/cache/ufs/t/";
constexpr char SD_MOUNT[] = "/media/sdcard";
constexpr char NO_CARD[] = "sd card not insert!!!\n\r";
constexpr char BAD_LENGTH[] = "datalen is invalid\n\r";

// The word the dispatcher logs for a path command of this room: its name in
// protocol/'s table, except the path form of fsize, which logs as "fsize".
inline std::string command_word(uint8_t cmd) {
    const rfs_command_info* command = rfs_find_command(cmd);
    if (command == nullptr || command->command_class != RFS_COMMAND_PATH || cmd == RFS_CMD_OPEN) {
        throw std::logic_error("command " + std::to_string(cmd) +
                               " is not a path command of this room");
    }
    return cmd == RFS_CMD_PATH_FSIZE ? "fsize" : command->name;
}

inline bytes text_bytes(const std::string& text) {
    return test::as_bytes(text);
}
// A move request: source, NUL, destination, NUL.
inline bytes move_bytes(const std::string& source, const std::string& destination) {
    bytes out = text_bytes(source);
    out.push_back(0);
    const bytes second = text_bytes(destination);
    out.insert(out.end(), second.begin(), second.end());
    out.push_back(0);
    return out;
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}
inline std::string working_directory() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string("(none)");
}

// What one request produced: the reply (none when only "OK" came back) and
// the handler's own log lines, after the assembler's and dispatcher's.
struct answer {
    std::optional<test::reply> reply;
    std::string log;
};

class PathRoom : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(SD_MOUNT); // the plain card directory, left by an earlier test
        prepare_storage_roots();
        reset_list_cursor();
        fs::remove_all(SCRATCH);
        fs::create_directories(SCRATCH);
        ASSERT_EQ(chdir(RFS_UFS_ROOT), 0);
        channel.take_log();
    }
    void TearDown() override {
        reset_list_cursor();
        for (auto at = mounts_.rbegin(); at != mounts_.rend(); ++at) {
            umount2(at->c_str(), MNT_DETACH);
        }
        mounts_.clear();
        EXPECT_EQ(chdir(RFS_UFS_ROOT), 0);
        fs::remove_all(SCRATCH);
    }

    // A tmpfs on target, unmounted after the test.
    void mount_tmpfs(const std::string& target) {
        fs::create_directories(target);
        if (mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr) != 0) {
            throw std::runtime_error("cannot mount a tmpfs on " + target);
        }
        mounts_.push_back(target);
    }
    void unmount(const std::string& target) {
        ASSERT_EQ(umount2(target.c_str(), MNT_DETACH), 0) << target;
        mounts_.erase(std::find(mounts_.begin(), mounts_.end(), target));
    }
    void insert_card() { mount_tmpfs(SD_MOUNT); }

    // One request in one frame. Checks what every path command's answer
    // shares: "OK", the dispatcher's lines, and a reply that echoes the
    // command with origin 0x11 and the tag (low byte of fd) sign-extended.
    answer ask(uint8_t cmd, const bytes& data, int32_t fd = 5) {
        EXPECT_EQ(channel.request(cmd, fd, data), RFS_FRAME_OK);
        answer out;
        out.reply = channel.take_reply();
        std::string log = channel.take_log();
        const std::string prefix = "rFs svc got frame, resp\n\rfdpos " + std::to_string(fd) +
                                   ", req " + command_word(cmd) + " cmd\n\r";
        EXPECT_EQ(log.substr(0, prefix.size()), prefix);
        out.log = log.size() >= prefix.size() ? log.substr(prefix.size()) : log;
        if (out.reply) {
            EXPECT_EQ(out.reply->kind, RFS_KIND_FILE_PACKET);
            EXPECT_EQ(out.reply->origin, RFS_ORIGIN_PATH_REPLY);
            EXPECT_EQ(out.reply->cmd, cmd);
            EXPECT_EQ(out.reply->fd, int32_t{static_cast<int8_t>(fd & 0xFF)});
        }
        return out;
    }
    answer ask(uint8_t cmd, const std::string& path, int32_t fd = 5) {
        return ask(cmd, text_bytes(path), fd);
    }
    // A request that must be answered: the reply itself.
    test::reply answered(uint8_t cmd, const std::string& path, std::string* log = nullptr) {
        answer got = ask(cmd, path);
        if (log != nullptr) {
            *log = got.log;
        }
        if (!got.reply) {
            throw std::runtime_error(std::string("no reply to ") + command_word(cmd) + " " + path);
        }
        return *got.reply;
    }

    test::channel_harness channel;

  private:
    std::vector<std::string> mounts_;
};

} // namespace paths_test
