// SPDX-License-Identifier: MIT
// The C client takes no answer that cannot be the request's: a count above
// what a write sent, a negative count or position with status 0. Such an
// answer is no answer: the call says so, and the next request fences first,
// since the request's own answer may still come.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "client/rfs_client.h"
#include "peer/frame_codec.h"

namespace {

using bytes = std::vector<uint8_t>;

// A link that records each request frame and answers the first one with
// "OK" and a canned frame; later requests get nothing.
struct lying_link {
    bytes answer;
    size_t at = 0;
    std::vector<bytes> written;
};

int32_t link_write(void* user, const uint8_t* data, size_t count) {
    static_cast<lying_link*>(user)->written.emplace_back(data, data + count);
    return static_cast<int32_t>(count);
}

int32_t link_read(void* user, uint8_t* buffer, size_t room, uint32_t) {
    auto* link = static_cast<lying_link*>(user);
    if (link->written.size() != 1 || link->at == link->answer.size()) {
        return 0;
    }
    const size_t take = std::min(room, link->answer.size() - link->at);
    memcpy(buffer, link->answer.data() + link->at, take);
    link->at += take;
    return static_cast<int32_t>(take);
}

constexpr int32_t FD = 7;
constexpr uint8_t TAG = 1;
constexpr size_t WRITTEN = 100; // what each write sends

bytes value_data(int32_t value) {
    bytes data(4);
    rfs_store_le32(data.data(), static_cast<uint32_t>(value));
    return data;
}

enum class call_kind { write, lseek, fsize, path_fsize };

struct answer_case {
    const char* what;
    call_kind call;
    int8_t status;
    int32_t value;
    int expected;
};

const answer_case CASES[] = {
    {"a write answered with what it sent", call_kind::write, 0, WRITTEN, RFS_OK},
    {"a write answered with less (a full disk)", call_kind::write, 0, 40, RFS_OK},
    {"a write answered with one more than it sent", call_kind::write, 0, WRITTEN + 1,
     RFS_POSITION_UNKNOWN},
    {"a write answered with far more", call_kind::write, 0, 6486, RFS_POSITION_UNKNOWN},
    {"a write with status 0 and a negative count", call_kind::write, 0, -1400,
     RFS_POSITION_UNKNOWN},
    {"a refused write", call_kind::write, -1, -1, RFS_FAILED},
    {"an lseek to a position", call_kind::lseek, 0, 300, RFS_OK},
    {"an lseek with status 0 and a negative position", call_kind::lseek, 0, -1400,
     RFS_POSITION_UNKNOWN},
    {"an fsize with status 0 and a negative size", call_kind::fsize, 0, -1, RFS_POSITION_UNKNOWN},
    {"a path fsize with status 0 and a negative size", call_kind::path_fsize, 0, -7, RFS_BAD_DATA},
    {"a path fsize of a size", call_kind::path_fsize, 0, 12, RFS_OK},
};

uint8_t command_of(call_kind call) {
    switch (call) {
    case call_kind::write:
        return RFS_CMD_WRITE;
    case call_kind::lseek:
        return RFS_CMD_LSEEK;
    case call_kind::fsize:
        return RFS_CMD_FSIZE;
    case call_kind::path_fsize:
        return RFS_CMD_PATH_FSIZE;
    }
    return 0;
}

int make_call(rfs_client* client, call_kind call, int32_t* value) {
    const bytes data(WRITTEN, 0x5A);
    switch (call) {
    case call_kind::write:
        return rfs_write(client, FD, data.data(), data.size(), value);
    case call_kind::lseek:
        return rfs_lseek(client, FD, 300, RFS_WHENCE_SET, value);
    case call_kind::fsize:
        return rfs_fsize(client, FD, value);
    case call_kind::path_fsize:
        return rfs_path_fsize(client, "/cache/ufs/a", value);
    }
    return RFS_BAD_ARGUMENT;
}

TEST(ClientAnswers, ACountThatCannotBeTheRequestsIsNoAnswer) {
    for (const answer_case& c : CASES) {
        SCOPED_TRACE(c.what);
        const uint8_t cmd = command_of(c.call);
        const int32_t echoed = rfs_is_descriptor_command(cmd) ? FD : TAG;
        lying_link link;
        link.answer = bytes{'O', 'K'};
        const bytes frame = peer::wrap_frame(
            peer::build_packet(cmd, echoed, value_data(c.value), peer::reply_origin(cmd),
                               RFS_KIND_FILE_PACKET, static_cast<uint8_t>(c.status)));
        link.answer.insert(link.answer.end(), frame.begin(), frame.end());
        const rfs_transport transport{&link, link_write, link_read, nullptr, 0, nullptr, nullptr};
        rfs_client client;
        ASSERT_EQ(rfs_init(&client, &transport), RFS_OK);
        rfs_assume_fresh_link(&client);
        rfs_set_timeout(&client, 20);
        int32_t value = 12345;
        EXPECT_EQ(make_call(&client, c.call, &value), c.expected);
        if (c.expected == RFS_OK || c.expected == RFS_FAILED) {
            EXPECT_EQ(value, c.value);
            continue;
        }
        EXPECT_EQ(value, 12345) << "nothing of a lying answer is handed out";
        // The next request begins with a fence: a find without a path.
        rfs_find(&client, "/cache");
        ASSERT_GE(link.written.size(), 2u);
        const bytes& fence = link.written[1];
        ASSERT_EQ(fence.size(), RFS_FRAME_OVERHEAD + RFS_PACKET_HEADER_SIZE);
        EXPECT_EQ(fence[RFS_FRAME_HEAD_SIZE + RFS_PACKET_CMD], RFS_CMD_FIND);
    }
}

} // namespace
