// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cstdio>

#include "handles/descriptor_io.h"
#include "handles/open_close.h"
#include "paths/listing.h"
#include "paths/path_changes.h"
#include "paths/path_queries.h"
#include "service/dispatch.h"

namespace {

using descriptor_handler = void (*)(int32_t fd);
using descriptor_data_handler = void (*)(int32_t fd, const uint8_t* data, uint16_t length);
using path_handler = void (*)(int8_t fdpos, const uint8_t* data, uint16_t length);

// One row per command: its log line and the handler with the arguments it
// takes. Exactly one of the three handler pointers is set.
struct command_route {
    uint8_t code;
    const char* log_line; // printed with the whole 32-bit fd field
    descriptor_handler on_descriptor;
    descriptor_data_handler on_descriptor_data;
    path_handler on_path;
    // Kept beside the pointers so that routes_follow_commands can compare it with the protocol's
    // table while compiling.
    uint8_t command_class; // which one is set, in protocol/'s terms
};

// The handler's parameter list selects the overload, and the overload fills the matching pointer
// and class. A row thus cannot pair a handler with the wrong call form, and a handler of any other
// signature does not compile.
constexpr command_route route(uint8_t code, const char* line, descriptor_handler handler) {
    return {code, line, handler, nullptr, nullptr, RFS_COMMAND_DESCRIPTOR};
}
// Has the same class as the overload without data, so the compile-time check cannot tell these two
// apart; only the pointer that is set does.
constexpr command_route route(uint8_t code, const char* line, descriptor_data_handler handler) {
    return {code, line, nullptr, handler, nullptr, RFS_COMMAND_DESCRIPTOR};
}
constexpr command_route route(uint8_t code, const char* line, path_handler handler) {
    return {code, line, nullptr, nullptr, handler, RFS_COMMAND_PATH};
}

// To add a command, put its row at the same position as in RFS_COMMANDS, or the static_assert
// below stops the build.
constexpr command_route COMMAND_ROUTES[] = {
    route(RFS_CMD_CLOSE, "fd %d, req close cmd\n\r", handle_close),
    route(RFS_CMD_READ, "fd %d, req read cmd\n\r", handle_read),
    route(RFS_CMD_WRITE, "fd %d, req write cmd\n\r", handle_write),
    route(RFS_CMD_LSEEK, "fd %d, req lseek cmd\n\r", handle_lseek),
    route(RFS_CMD_FSIZE, "fd %d, req fsize cmd\n\r", handle_fsize),
    route(RFS_CMD_FTRUNC, "fd %d, req ftrunc cmd\n\r", handle_ftrunc),
    route(RFS_CMD_FLUSH, "fd %d, req flush cmd\n\r", handle_flush),
    route(RFS_CMD_OPEN, "req open cmd\n\r", handle_open),
    route(RFS_CMD_PATH_FSIZE, "fdpos %d, req fsize cmd\n\r", handle_path_fsize),
    route(RFS_CMD_STATFS, "fdpos %d, req statfs cmd\n\r", handle_statfs),
    route(RFS_CMD_STAT, "fdpos %d, req stat cmd\n\r", handle_stat),
    route(RFS_CMD_REMOVE, "fdpos %d, req remove cmd\n\r", handle_remove),
    route(RFS_CMD_MOVE, "fdpos %d, req move cmd\n\r", handle_move),
    route(RFS_CMD_LIST, "fdpos %d, req list cmd\n\r", handle_list),
    route(RFS_CMD_FIND, "fdpos %d, req find cmd\n\r", handle_find),
    route(RFS_CMD_CHDIR, "fdpos %d, req chdir cmd\n\r", handle_chdir),
    route(RFS_CMD_MKDIR, "fdpos %d, req mkdir cmd\n\r", handle_mkdir),
};

// The routes follow the protocol's command table row for row.
constexpr bool routes_follow_commands() {
    // The count is compared first, so the loop can index both tables with the same i without
    // running past the end of either.
    if (sizeof COMMAND_ROUTES / sizeof COMMAND_ROUTES[0] != RFS_COMMAND_COUNT) {
        return false;
    }
    for (size_t i = 0; i < RFS_COMMAND_COUNT; ++i) {
        const command_route& row = COMMAND_ROUTES[i];
        if (row.code != RFS_COMMANDS[i].code || row.command_class != RFS_COMMANDS[i].command_class) {
            return false;
        }
    }
    return true;
}
static_assert(routes_follow_commands(), "one route per command, in the protocol's order");

// Searches by code, not position, and returns a pointer into the constant table, which stays valid
// for the whole run; nullptr means no handler has this code.
const command_route* find_route(uint8_t cmd) {
    for (const command_route& candidate : COMMAND_ROUTES) {
        if (candidate.code == cmd) {
            return &candidate;
        }
    }
    return nullptr;
}

} // namespace

void dispatch_packet(const file_packet& request) {
    // Comes before the other header fields are looked at: a request shorter than its header is
    // dropped with only a log line, without a sync or a handler call.
    if (request.length < RFS_PACKET_HEADER_SIZE) {
        printf("got file packte too short\n\r");
        return;
    }
    if ((request.origin & RFS_ORIGIN_CLIENT_MASK) != 0) {
        printf("it' not come from client\n\r");
        return;
    }
    // Every path command, and every code without a handler, flushes the
    // system's file buffers first; descriptor commands never do.
    if (!rfs_is_descriptor_command(request.cmd)) {
        // Runs before the route lookup, so even a code that is then ignored has caused a sync, and
        // a path handler starts after the sync call has returned.
        sync();
    }
    const command_route* target = find_route(request.cmd);
    if (target == nullptr) {
        return;
    }
    const int32_t fd = packet_fd(request);
    // RFS_CMD_OPEN's line has no number; printf ignores the unused argument.
    printf(target->log_line, fd);
    const uint16_t length = packet_data_length(request);
    // Relies on route() having set exactly one pointer: the two descriptor forms are tested, and
    // the last branch calls on_path without a test of its own.
    if (target->on_descriptor != nullptr) {
        target->on_descriptor(fd);
    } else if (target->on_descriptor_data != nullptr) {
        target->on_descriptor_data(fd, request.data, length);
    } else {
        // Path handlers get the value of packet_fdpos, an int8_t parameter, while the log line
        // above printed the full 32-bit fd, so the two numbers can differ for one request.
        target->on_path(packet_fdpos(request), request.data, length);
    }
}
