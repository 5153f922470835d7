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

// One row per command: the line logged before its handler runs (printed with
// the whole 32-bit fd field) and the handler.
struct command_route {
    uint8_t code;
    const char* log_line;
    command_handler handler;
};

constexpr command_route COMMAND_ROUTES[] = {
    {RFS_CMD_CLOSE, "fd %d, req close cmd\n\r", handle_close},
    {RFS_CMD_READ, "fd %d, req read cmd\n\r", handle_read},
    {RFS_CMD_WRITE, "fd %d, req write cmd\n\r", handle_write},
    {RFS_CMD_LSEEK, "fd %d, req lseek cmd\n\r", handle_lseek},
    {RFS_CMD_FSIZE, "fd %d, req fsize cmd\n\r", handle_fsize},
    {RFS_CMD_FTRUNC, "fd %d, req ftrunc cmd\n\r", handle_ftrunc},
    {RFS_CMD_FLUSH, "fd %d, req flush cmd\n\r", handle_flush},
    {RFS_CMD_OPEN, "req open cmd\n\r", handle_open},
    {RFS_CMD_PATH_FSIZE, "fdpos %d, req fsize cmd\n\r", handle_path_fsize},
    {RFS_CMD_STATFS, "fdpos %d, req statfs cmd\n\r", handle_statfs},
    {RFS_CMD_STAT, "fdpos %d, req stat cmd\n\r", handle_stat},
    {RFS_CMD_REMOVE, "fdpos %d, req remove cmd\n\r", handle_remove},
    {RFS_CMD_MOVE, "fdpos %d, req move cmd\n\r", handle_move},
    {RFS_CMD_LIST, "fdpos %d, req list cmd\n\r", handle_list},
    {RFS_CMD_FIND, "fdpos %d, req find cmd\n\r", handle_find},
    {RFS_CMD_CHDIR, "fdpos %d, req chdir cmd\n\r", handle_chdir},
    {RFS_CMD_MKDIR, "fdpos %d, req mkdir cmd\n\r", handle_mkdir},
};

// The routes follow the protocol's command table row for row.
constexpr bool routes_follow_commands() {
    if (sizeof COMMAND_ROUTES / sizeof COMMAND_ROUTES[0] != RFS_COMMAND_COUNT) {
        return false;
    }
    for (size_t i = 0; i < RFS_COMMAND_COUNT; ++i) {
        const command_route& row = COMMAND_ROUTES[i];
        if (row.code != RFS_COMMANDS[i].code) {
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

void dispatch_packet(const file_packet& request, const timeval& arrived) {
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
        sync();
    }
    const command_route* target = find_route(request.cmd);
    if (target == nullptr) {
        return;
    }
    const request_view view = view_of(request, arrived);
    // RFS_CMD_OPEN's line has no number; printf ignores the unused argument.
    printf(target->log_line, view.descriptor);
    target->handler(view);
}
