/* SPDX-License-Identifier: MIT */
/* The seventeen commands: their codes, and one table of {code, name, class}.
 * Codes 1 to 7 work on a descriptor the service opened for the client; the
 * others name a path (open included) and carry a tag in the fd field. */
#ifndef REMOTEFS_PROTOCOL_COMMANDS_H
#define REMOTEFS_PROTOCOL_COMMANDS_H

#include "protocol/portable.h"

PROTOCOL_ENUM(command_code, uint8_t){
    CMD_CLOSE = 1,
    CMD_READ = 2,
    CMD_WRITE = 3,
    CMD_LSEEK = 4,
    CMD_FSIZE = 5,
    CMD_FTRUNC = 6,
    CMD_FLUSH = 7,
    CMD_OPEN = 10,
    CMD_PATH_FSIZE = 11,
    CMD_STATFS = 12,
    CMD_STAT = 13,
    CMD_REMOVE = 14,
    CMD_MOVE = 15,
    CMD_LIST = 16,
    CMD_FIND = 17,
    CMD_CHDIR = 18,
    CMD_MKDIR = 19,
};

PROTOCOL_ENUM(command_class, uint8_t){
    COMMAND_DESCRIPTOR = 0, /* fd is a descriptor; no sync() before it */
    COMMAND_PATH = 1,       /* fd's low byte is a tag; sync() runs first */
};

struct command_info {
    uint8_t code;
    const char* name; /* as the host tools print it */
    uint8_t command_class;
};

PROTOCOL_CONSTANT(size_t, COMMAND_COUNT, 17)

/* In code order. The daemon's dispatch table follows it row for row. */
#ifdef __cplusplus
constexpr command_info COMMANDS[COMMAND_COUNT] = {
#else
static const struct command_info COMMANDS[COMMAND_COUNT] = {
#endif
    {CMD_CLOSE, "close", COMMAND_DESCRIPTOR},
    {CMD_READ, "read", COMMAND_DESCRIPTOR},
    {CMD_WRITE, "write", COMMAND_DESCRIPTOR},
    {CMD_LSEEK, "lseek", COMMAND_DESCRIPTOR},
    {CMD_FSIZE, "fsize", COMMAND_DESCRIPTOR},
    {CMD_FTRUNC, "ftrunc", COMMAND_DESCRIPTOR},
    {CMD_FLUSH, "flush", COMMAND_DESCRIPTOR},
    {CMD_OPEN, "open", COMMAND_PATH},
    {CMD_PATH_FSIZE, "path_fsize", COMMAND_PATH},
    {CMD_STATFS, "statfs", COMMAND_PATH},
    {CMD_STAT, "stat", COMMAND_PATH},
    {CMD_REMOVE, "remove", COMMAND_PATH},
    {CMD_MOVE, "move", COMMAND_PATH},
    {CMD_LIST, "list", COMMAND_PATH},
    {CMD_FIND, "find", COMMAND_PATH},
    {CMD_CHDIR, "chdir", COMMAND_PATH},
    {CMD_MKDIR, "mkdir", COMMAND_PATH},
};

/* Codes 1 to 7 work on a descriptor and never call sync(); every other code,
 * also one without a command, is treated as a path command. */
PROTOCOL_INLINE bool is_descriptor_command(uint8_t cmd) {
    return cmd >= CMD_CLOSE && cmd <= CMD_FLUSH;
}

/* The table row of a code, or none. */
PROTOCOL_INLINE const struct command_info* find_command(uint8_t cmd) {
    for (size_t i = 0; i < COMMAND_COUNT; ++i) {
        if (COMMANDS[i].code == cmd) {
            return &COMMANDS[i];
        }
    }
    return NULL;
}

#ifdef __cplusplus
/* The table and the code range of the descriptor class agree. */
constexpr bool command_table_is_ordered() {
    for (size_t i = 0; i < COMMAND_COUNT; ++i) {
        if (i > 0 && COMMANDS[i].code <= COMMANDS[i - 1].code) {
            return false;
        }
        const bool descriptor = COMMANDS[i].code >= CMD_CLOSE && COMMANDS[i].code <= CMD_FLUSH;
        if (descriptor != (COMMANDS[i].command_class == COMMAND_DESCRIPTOR)) {
            return false;
        }
    }
    return true;
}
static_assert(command_table_is_ordered(), "COMMANDS is in code order and classed by code");
#endif

#endif
