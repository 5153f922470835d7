// SPDX-License-Identifier: MIT
// The readers of protocol/'s command table: the C client's reply size checks
// and the peer's descriptions take each command's reply from its row, and a
// code without a row is a fault wherever it is read, never another command.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/rfs_client.h"
#include "fuzz/client_calls.h"
#include "peer/describe.h"
#include "peer/frame_codec.h"
#include "tests/unit/channel_harness.h"

namespace {

using bytes = std::vector<uint8_t>;

// A link that takes the request and answers "OK" and one canned frame.
struct canned_link {
    bytes answer;
    size_t at = 0;
    bool written = false;
};

int32_t link_write(void* user, const uint8_t*, size_t count) {
    static_cast<canned_link*>(user)->written = true;
    return static_cast<int32_t>(count);
}

int32_t link_read(void* user, uint8_t* buffer, size_t room, uint32_t) {
    auto* link = static_cast<canned_link*>(user);
    if (!link->written || link->at == link->answer.size()) {
        return 0;
    }
    const size_t take = std::min(room, link->answer.size() - link->at);
    memcpy(buffer, link->answer.data() + link->at, take);
    link->at += take;
    return static_cast<int32_t>(take);
}

constexpr int32_t FD = 7;
constexpr uint8_t TAG = 1; // a fresh context's first tag, the tag its call carries

// The reply data a command's row says is right: its size of bytes (a text:
// "/" and its NUL; data: a few bytes, below what the call asks).
bytes right_data(const rfs_command_info& command) {
    switch (command.reply) {
    case RFS_REPLY_TEXT:
        return {'/', 0};
    case RFS_REPLY_DATA:
        return {1, 2, 3};
    default:
        return bytes(command.reply_size, 0);
    }
}

// The call of the command, as a firmware makes it, on a reply of this data.
int call(const rfs_command_info& command, const bytes& data) {
    const int8_t status = command.code == RFS_CMD_OPEN ? RFS_STATUS_FAILED : RFS_STATUS_OK;
    const int32_t fd = command.command_class == RFS_COMMAND_DESCRIPTOR ? FD : TAG;
    canned_link link;
    link.answer = bytes{'O', 'K'};
    const bytes frame = peer::wrap_frame(
        peer::build_packet(command.code, fd, data, peer::reply_origin(command.code),
                           RFS_KIND_FILE_PACKET, static_cast<uint8_t>(status)));
    link.answer.insert(link.answer.end(), frame.begin(), frame.end());
    const rfs_transport transport{&link, link_write, link_read, nullptr, 0, nullptr, nullptr};
    rfs_client client;
    rfs_init(&client, &transport);
    rfs_assume_fresh_link(&client); // the canned link answers one exchange
    rfs_set_timeout(&client, 50);
    const client_calls::outcome called = client_calls::call(&client, command.code, fd);
    EXPECT_TRUE(called.known) << command.name << " has no call in fuzz/client_calls.h";
    return called.result;
}

// What the client says of reply data the command does not answer with.
int malformed(const rfs_command_info& command) {
    return command.command_class == RFS_COMMAND_DESCRIPTOR ? RFS_POSITION_UNKNOWN : RFS_BAD_DATA;
}

// Data one byte longer than the row allows (a read: than it asked for).
bytes too_long(const rfs_command_info& command) {
    if (command.reply == RFS_REPLY_DATA) {
        return bytes(client_calls::READ_COUNT + 1, 1);
    }
    if (command.reply == RFS_REPLY_TEXT) {
        bytes text(command.reply_size + 1u, 'a');
        text.back() = 0;
        return text;
    }
    return bytes(command.reply_size + 1u, 0);
}

TEST(CommandTable, TheClientTakesEachReplyOfItsRowsSizeAndNoOther) {
    for (const rfs_command_info& command : RFS_COMMANDS) {
        SCOPED_TRACE(command.name);
        EXPECT_EQ(call(command, right_data(command)), RFS_OK);
        EXPECT_EQ(call(command, too_long(command)), malformed(command));
        if (command.reply == RFS_REPLY_VALUE || command.reply == RFS_REPLY_RECORD) {
            EXPECT_EQ(call(command, bytes(right_data(command).size() - 1, 0)), malformed(command));
        }
    }
}

bytes reply_packet(const rfs_command_info& command, const bytes& data) {
    const int8_t status = command.code == RFS_CMD_OPEN ? RFS_STATUS_FAILED : RFS_STATUS_OK;
    const int32_t fd = command.command_class == RFS_COMMAND_DESCRIPTOR ? FD : TAG;
    return peer::build_packet(command.code, fd, data, peer::reply_origin(command.code),
                              RFS_KIND_FILE_PACKET, static_cast<uint8_t>(status));
}

bool has_problem(const std::string& line) {
    return line.find(" [") != std::string::npos;
}

TEST(CommandTable, DescriptionsCheckEachReplyAgainstItsRow) {
    for (const rfs_command_info& command : RFS_COMMANDS) {
        SCOPED_TRACE(command.name);
        const std::string good = peer::summarize_packet(reply_packet(command, right_data(command)));
        EXPECT_FALSE(has_problem(good)) << good;
        if (command.reply != RFS_REPLY_DATA) {
            const std::string bad =
                peer::summarize_packet(reply_packet(command, too_long(command)));
            EXPECT_TRUE(has_problem(bad)) << bad;
        }
    }
}

TEST(CommandTable, DescriptionsOfAPathRequestFollowItsRow) {
    for (const rfs_command_info& command : RFS_COMMANDS) {
        if (command.request != RFS_REQUEST_PATH) {
            continue;
        }
        SCOPED_TRACE(command.name);
        const bytes path = {'/', 'x'};
        const std::string line = peer::summarize_packet(
            peer::build_packet(command.code, TAG, path, rfs_request_origin(command.code)));
        EXPECT_NE(line.find("path \"/x\""), std::string::npos) << line;
        EXPECT_FALSE(has_problem(line)) << line;
        const std::string empty = peer::summarize_packet(
            peer::build_packet(command.code, TAG, {}, rfs_request_origin(command.code)));
        EXPECT_TRUE(has_problem(empty)) << empty;
    }
}

// The table says how the daemon answers a request of the wrong length: sent
// without data, each command the daemon checks is answered as its row says,
// a failure's data in the row's reply shape and size.
TEST(CommandTable, TheDaemonAnswersAWrongLengthAsItsRowSays) {
    for (const rfs_command_info& command : RFS_COMMANDS) {
        if (command.wrong_length == RFS_WRONG_LENGTH_NOT_CHECKED) {
            continue;
        }
        SCOPED_TRACE(command.name);
        test::channel_harness channel;
        const int32_t fd = command.command_class == RFS_COMMAND_DESCRIPTOR ? 0 : TAG;
        ASSERT_EQ(channel.request(command.code, fd, {}), RFS_FRAME_OK);
        const std::optional<test::reply> reply = channel.take_reply();
        if (command.wrong_length == RFS_WRONG_LENGTH_UNANSWERED) {
            EXPECT_FALSE(reply.has_value());
            continue;
        }
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, RFS_STATUS_FAILED);
        const bytes& data = reply->data;
        switch (command.reply) {
        case RFS_REPLY_NONE:
        case RFS_REPLY_VALUE:
        case RFS_REPLY_RECORD:
            EXPECT_EQ(data.size(), command.reply_size);
            break;
        case RFS_REPLY_TEXT:
            EXPECT_TRUE(!data.empty() && data.size() <= command.reply_size && data.back() == 0);
            break;
        default:
            EXPECT_LE(data.size(), command.reply_size);
            break;
        }
    }
}

// A code without a row has no command: no description takes it for one.
TEST(CommandTable, ACodeWithoutARowIsNoCommand) {
    size_t without = 0;
    for (unsigned code = 0; code <= UINT8_MAX; ++code) {
        const auto cmd = static_cast<uint8_t>(code);
        if (rfs_find_command(cmd) != nullptr) {
            continue;
        }
        SCOPED_TRACE(code);
        ++without;
        const std::string request =
            peer::summarize_packet(peer::build_packet(cmd, TAG, {'a'}, RFS_ORIGIN_PATH));
        EXPECT_NE(request.find("has no handler"), std::string::npos) << request;
        const std::string reply =
            peer::summarize_packet(peer::build_packet(cmd, TAG, {}, RFS_ORIGIN_PATH_REPLY));
        EXPECT_NE(reply.find("the service sends no reply to command " + std::to_string(code)),
                  std::string::npos)
            << reply;
    }
    EXPECT_EQ(without, 256 - RFS_COMMAND_COUNT);
}

} // namespace
