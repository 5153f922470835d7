/* SPDX-License-Identifier: MIT */
/* The seventeen commands: their codes, and one table of {code, name, class}.
 * Codes 1 to 7 work on a descriptor the service opened for the client; the
 * others name a path (open included) and carry a tag in the fd field. */
#ifndef RFS_PROTOCOL_COMMANDS_H
#define RFS_PROTOCOL_COMMANDS_H

#include "protocol/portable.h"

RFS_ENUM(rfs_command_code, uint8_t){
    RFS_CMD_CLOSE = 1,
    RFS_CMD_READ = 2,
    RFS_CMD_WRITE = 3,
    RFS_CMD_LSEEK = 4,
    RFS_CMD_FSIZE = 5,
    RFS_CMD_FTRUNC = 6,
    RFS_CMD_FLUSH = 7,
    RFS_CMD_OPEN = 10,
    RFS_CMD_PATH_FSIZE = 11,
    RFS_CMD_STATFS = 12,
    RFS_CMD_STAT = 13,
    RFS_CMD_REMOVE = 14,
    RFS_CMD_MOVE = 15,
    RFS_CMD_LIST = 16,
    RFS_CMD_FIND = 17,
    RFS_CMD_CHDIR = 18,
    RFS_CMD_MKDIR = 19,
};

RFS_ENUM(rfs_command_class, uint8_t){
    RFS_COMMAND_DESCRIPTOR = 0, /* fd is a descriptor; no sync() before it */
    RFS_COMMAND_PATH = 1,       /* fd's low byte is a tag; sync() runs first */
};

struct rfs_command_info {
    uint8_t code;
    const char* name; /* as the host tools print it */
    uint8_t command_class;
};

RFS_CONSTANT(size_t, RFS_COMMAND_COUNT, 17)

/* In code order. The daemon's dispatch table follows it row for row. */
#ifdef __cplusplus
constexpr rfs_command_info RFS_COMMANDS[RFS_COMMAND_COUNT] = {
#else
static const struct rfs_command_info RFS_COMMANDS[RFS_COMMAND_COUNT] = {
#endif
    {RFS_CMD_CLOSE, "close", RFS_COMMAND_DESCRIPTOR},
    {RFS_CMD_READ, "read", RFS_COMMAND_DESCRIPTOR},
    {RFS_CMD_WRITE, "write", RFS_COMMAND_DESCRIPTOR},
    {RFS_CMD_LSEEK, "lseek", RFS_COMMAND_DESCRIPTOR},
    {RFS_CMD_FSIZE, "fsize", RFS_COMMAND_DESCRIPTOR},
    {RFS_CMD_FTRUNC, "ftrunc", RFS_COMMAND_DESCRIPTOR},
    {RFS_CMD_FLUSH, "flush", RFS_COMMAND_DESCRIPTOR},
    {RFS_CMD_OPEN, "open", RFS_COMMAND_PATH},
    {RFS_CMD_PATH_FSIZE, "path_fsize", RFS_COMMAND_PATH},
    {RFS_CMD_STATFS, "statfs", RFS_COMMAND_PATH},
    {RFS_CMD_STAT, "stat", RFS_COMMAND_PATH},
    {RFS_CMD_REMOVE, "remove", RFS_COMMAND_PATH},
    {RFS_CMD_MOVE, "move", RFS_COMMAND_PATH},
    {RFS_CMD_LIST, "list", RFS_COMMAND_PATH},
    {RFS_CMD_FIND, "find", RFS_COMMAND_PATH},
    {RFS_CMD_CHDIR, "chdir", RFS_COMMAND_PATH},
    {RFS_CMD_MKDIR, "mkdir", RFS_COMMAND_PATH},
};

/* Codes 1 to 7 work on a descriptor and never call sync(); every other code,
 * also one without a command, is treated as a path command. */
RFS_INLINE bool rfs_is_descriptor_command(uint8_t cmd) {
    return cmd >= RFS_CMD_CLOSE && cmd <= RFS_CMD_FLUSH;
}

/* The table row of a code, or none. */
RFS_INLINE const struct rfs_command_info* rfs_find_command(uint8_t cmd) {
    for (size_t i = 0; i < RFS_COMMAND_COUNT; ++i) {
        if (RFS_COMMANDS[i].code == cmd) {
            return &RFS_COMMANDS[i];
        }
    }
    return NULL;
}

#ifdef __cplusplus
/* The table and the code range of the descriptor class agree. */
constexpr bool command_table_is_ordered() {
    for (size_t i = 0; i < RFS_COMMAND_COUNT; ++i) {
        if (i > 0 && RFS_COMMANDS[i].code <= RFS_COMMANDS[i - 1].code) {
            return false;
        }
        const bool descriptor = RFS_COMMANDS[i].code >= RFS_CMD_CLOSE && RFS_COMMANDS[i].code <= RFS_CMD_FLUSH;
        if (descriptor != (RFS_COMMANDS[i].command_class == RFS_COMMAND_DESCRIPTOR)) {
            return false;
        }
    }
    return true;
}
static_assert(command_table_is_ordered(), "COMMANDS is in code order and classed by code");
#endif

#endif
