/* SPDX-License-Identifier: MIT */
/* The commands, in one table: each row says a command's code, its
 * name, its class, what its request carries, how the service answers a
 * request of the wrong length, what its reply carries and what a status of
 * -1 means. The codes, RFS_COMMANDS and the constants of each command are all
 * made from the rows, so a command is one row here. Codes 1 to 7 work on a
 * descriptor the service opened for the client; the others name a path (open
 * included) and carry a tag in the fd field. */
#ifndef RFS_PROTOCOL_COMMANDS_H
#define RFS_PROTOCOL_COMMANDS_H

#include "protocol/limits.h"
#include "protocol/packet.h"
#include "protocol/portable.h"
#include "protocol/records.h"

RFS_ENUM(rfs_command_class, uint8_t){
    RFS_COMMAND_DESCRIPTOR = 0, /* fd is a descriptor; no sync() before it */
    RFS_COMMAND_PATH = 1,       /* fd's low byte is a tag; sync() runs first */
};

/* What a request's data is. */
RFS_ENUM(rfs_request_shape, uint8_t){
    RFS_REQUEST_NONE = 0,      /* nothing; data sent is ignored */
    RFS_REQUEST_FIELDS = 1,    /* fixed fields (protocol/requests.h) */
    RFS_REQUEST_BYTES = 2,     /* the bytes to write, any number */
    RFS_REQUEST_PATH = 3,      /* one path, 1 to RFS_PATH_ARG_MAX bytes, no NUL */
    RFS_REQUEST_OPEN = 4,      /* a path, then ',' flags ',' mode */
    RFS_REQUEST_TWO_PATHS = 5, /* source NUL destination NUL */
};

/* How the service answers a request whose data has the wrong length. */
RFS_ENUM(rfs_wrong_length, uint8_t){
    RFS_WRONG_LENGTH_NOT_CHECKED = 0, /* no length is wrong */
    RFS_WRONG_LENGTH_UNANSWERED = 1,  /* "OK" alone, no reply */
    RFS_WRONG_LENGTH_FAILED = 2,      /* status -1 and the failure data (lseek and ftrunc
                                         use the first bytes of a longer request) */
};

/* What a reply's data is, with status 0 and -1 alike; its size column says
 * how many bytes (a text or data: at most). */
RFS_ENUM(rfs_reply_shape, uint8_t){
    RFS_REPLY_NONE = 0,   /* no data */
    RFS_REPLY_VALUE = 1,  /* one int32, RFS_VALUE_REPLY_SIZE bytes */
    RFS_REPLY_RECORD = 2, /* a record of a fixed size (protocol/records.h) */
    RFS_REPLY_TEXT = 3,   /* a NUL-terminated text, its NUL counted */
    RFS_REPLY_DATA = 4,   /* bytes, at most what was asked */
};

/* clang-format off */
/* The table, in code order: ROW(NAME, code, name as the host tools print it,
 * class, request, wrong length, reply, reply size, what status -1 means).
 * The daemon's dispatch table follows it row for row. */
#define RFS_COMMAND_TABLE(ROW)                                                                   \
    ROW(CLOSE, 1, "close", DESCRIPTOR, NONE, NOT_CHECKED, NONE, 0,                              \
        "the service's call on the descriptor failed")                                          \
    ROW(READ, 2, "read", DESCRIPTOR, FIELDS, UNANSWERED, DATA, RFS_MAX_PACKET_DATA,             \
        "the service's call on the descriptor failed")                                          \
    ROW(WRITE, 3, "write", DESCRIPTOR, BYTES, NOT_CHECKED, VALUE, RFS_VALUE_REPLY_SIZE,         \
        "the service's call on the descriptor failed")                                          \
    ROW(LSEEK, 4, "lseek", DESCRIPTOR, FIELDS, FAILED, VALUE, RFS_VALUE_REPLY_SIZE,             \
        "the service's call on the descriptor failed")                                          \
    ROW(FSIZE, 5, "fsize", DESCRIPTOR, NONE, NOT_CHECKED, VALUE, RFS_VALUE_REPLY_SIZE,          \
        "the service's call on the descriptor failed")                                          \
    ROW(FTRUNC, 6, "ftrunc", DESCRIPTOR, FIELDS, FAILED, VALUE, RFS_VALUE_REPLY_SIZE,           \
        "the service's call on the descriptor failed")                                          \
    ROW(FLUSH, 7, "flush", DESCRIPTOR, NONE, NOT_CHECKED, NONE, 0,                              \
        "the service's call on the descriptor failed")                                          \
    ROW(OPEN, 10, "open", PATH, OPEN, FAILED, VALUE, RFS_VALUE_REPLY_SIZE, "cannot be opened")  \
    ROW(PATH_FSIZE, 11, "path_fsize", PATH, PATH, FAILED, VALUE, RFS_VALUE_REPLY_SIZE,          \
        "not found")                                                                            \
    ROW(STATFS, 12, "statfs", PATH, PATH, UNANSWERED, RECORD, RFS_STATFS_RECORD_SIZE,           \
        "not found")                                                                            \
    ROW(STAT, 13, "stat", PATH, PATH, UNANSWERED, RECORD, RFS_STAT_RECORD_SIZE, "not found")   \
    ROW(REMOVE, 14, "remove", PATH, PATH, UNANSWERED, NONE, 0, "not found, or a delete failed") \
    ROW(MOVE, 15, "move", PATH, TWO_PATHS, FAILED, NONE, 0, "not found, or the rename failed")  \
    ROW(LIST, 16, "list", PATH, PATH, FAILED, RECORD, RFS_LIST_ENTRY_SIZE,                      \
        "not a directory that can be listed")                                                   \
    ROW(FIND, 17, "find", PATH, PATH, FAILED, NONE, 0, "not found")                             \
    ROW(CHDIR, 18, "chdir", PATH, PATH, FAILED, TEXT, RFS_CHDIR_REPLY_MAX,                      \
        "not found, or not a directory")                                                        \
    ROW(MKDIR, 19, "mkdir", PATH, PATH, FAILED, NONE, 0,                                        \
        "it exists already, or its parent is missing")
/* clang-format on */

/* RFS_CMD_CLOSE = 1, ... */
#define RFS_COMMAND_CODE(NAME, code, name, cls, request, wrong, reply, size, failure)              \
    RFS_CMD_##NAME = (code),
RFS_ENUM(rfs_command_code, uint8_t){RFS_COMMAND_TABLE(RFS_COMMAND_CODE)};
#undef RFS_COMMAND_CODE

/* Each command's reply as constants, for a check the compiler makes:
 * RFS_CMD_STAT_REPLY (RFS_REPLY_RECORD), RFS_CMD_STAT_REPLY_SIZE (44), ... */
#define RFS_COMMAND_REPLY(NAME, code, name, cls, request, wrong, reply, size, failure)             \
    RFS_CONSTANT(uint8_t, RFS_CMD_##NAME##_REPLY, RFS_REPLY_##reply)                               \
    RFS_CONSTANT(uint16_t, RFS_CMD_##NAME##_REPLY_SIZE, size)
RFS_COMMAND_TABLE(RFS_COMMAND_REPLY)
#undef RFS_COMMAND_REPLY

struct rfs_command_info {
    uint8_t code;
    const char* name; /* as the host tools print it */
    uint8_t command_class;
    uint8_t request;      /* enum rfs_request_shape */
    uint8_t wrong_length; /* enum rfs_wrong_length */
    uint8_t reply;        /* enum rfs_reply_shape */
    uint16_t reply_size;  /* the bytes of a none, value or record; the most of a text or data */
    const char* failure;  /* what a reply of status -1 tells, as the host tools print it */
};

/* (A term of a sum, so no parentheses.) */
#define RFS_COMMAND_ONE(NAME, code, name, cls, request, wrong, reply, size, failure)               \
    +1 /* NOLINT(bugprone-macro-parentheses) */
RFS_CONSTANT(size_t, RFS_COMMAND_COUNT, 0 RFS_COMMAND_TABLE(RFS_COMMAND_ONE))
#undef RFS_COMMAND_ONE

#define RFS_COMMAND_ROW(NAME, code, name, cls, request, wrong, reply, size, failure)               \
    {RFS_CMD_##NAME,                                                                               \
     name,                                                                                         \
     RFS_COMMAND_##cls,                                                                            \
     RFS_REQUEST_##request,                                                                        \
     RFS_WRONG_LENGTH_##wrong,                                                                     \
     RFS_REPLY_##reply,                                                                            \
     size,                                                                                         \
     failure},
#ifdef __cplusplus
constexpr rfs_command_info RFS_COMMANDS[RFS_COMMAND_COUNT] = {
#else
static const struct rfs_command_info RFS_COMMANDS[RFS_COMMAND_COUNT] = {
#endif
    RFS_COMMAND_TABLE(RFS_COMMAND_ROW)};
#undef RFS_COMMAND_ROW

/* Codes 1 to 7 work on a descriptor and never call sync(); every other code,
 * also one without a command, is treated as a path command. */
RFS_INLINE bool rfs_is_descriptor_command(uint8_t cmd) {
    return cmd >= RFS_CMD_CLOSE && cmd <= RFS_CMD_FLUSH;
}

/* The table row of a code, or none: a code without a row has no command. */
RFS_INLINE const struct rfs_command_info* rfs_find_command(uint8_t cmd) {
    for (size_t i = 0; i < RFS_COMMAND_COUNT; ++i) {
        if (RFS_COMMANDS[i].code == cmd) {
            return &RFS_COMMANDS[i];
        }
    }
    return NULL;
}

/* A request carries RFS_ORIGIN_PATH for path commands and nothing for descriptor
 * commands; the service accepts either, this is the board's own convention. */
RFS_INLINE uint8_t rfs_request_origin(uint8_t cmd) {
    return rfs_is_descriptor_command(cmd) ? (uint8_t)0 : (uint8_t)RFS_ORIGIN_PATH;
}
/* What a reply to cmd carries in origin. */
RFS_INLINE uint8_t rfs_reply_origin(uint8_t cmd) {
    return rfs_is_descriptor_command(cmd) ? (uint8_t)RFS_ORIGIN_DESCRIPTOR_REPLY
                                          : (uint8_t)RFS_ORIGIN_PATH_REPLY;
}
/* Path commands use only the low byte of the fd field: a signed 8-bit tag,
 * sent back sign-extended to 32 bits. A descriptor comes back as sent. */
RFS_INLINE int32_t rfs_expected_reply_fd(uint8_t cmd, int32_t request_fd) {
    if (rfs_is_descriptor_command(cmd)) {
        return request_fd;
    }
    return (int32_t)(int8_t)(uint8_t)((uint32_t)request_fd & 0xFFu);
}

/* The shapes and sizes agree: none is 0 bytes, a value 4, a record, text or
 * data fits a packet. (Written out so C checks it too.) */
#define RFS_COMMAND_SIZE_FITS(NAME, code, name, cls, request, wrong, reply, size, failure)         \
    RFS_STATIC_ASSERT(RFS_REPLY_##reply != RFS_REPLY_NONE || (int)(size) == 0,                     \
                      "RFS_CMD_" #NAME ": no reply data is 0 bytes");                              \
    RFS_STATIC_ASSERT(RFS_REPLY_##reply != RFS_REPLY_VALUE ||                                      \
                          (int)(size) == (int)RFS_VALUE_REPLY_SIZE,                                \
                      "RFS_CMD_" #NAME ": a value is RFS_VALUE_REPLY_SIZE bytes");                 \
    RFS_STATIC_ASSERT(RFS_REPLY_##reply == RFS_REPLY_NONE ||                                       \
                          ((int)(size) > 0 && (int)(size) <= (int)RFS_MAX_PACKET_DATA),            \
                      "RFS_CMD_" #NAME ": its reply fits a packet");
RFS_COMMAND_TABLE(RFS_COMMAND_SIZE_FITS)
#undef RFS_COMMAND_SIZE_FITS

#ifdef __cplusplus
/* The table and the code range of the descriptor class agree. */
constexpr bool rfs_command_table_is_ordered() {
    for (size_t i = 0; i < RFS_COMMAND_COUNT; ++i) {
        if (i > 0 && RFS_COMMANDS[i].code <= RFS_COMMANDS[i - 1].code) {
            return false;
        }
        const bool descriptor =
            RFS_COMMANDS[i].code >= RFS_CMD_CLOSE && RFS_COMMANDS[i].code <= RFS_CMD_FLUSH;
        if (descriptor != (RFS_COMMANDS[i].command_class == RFS_COMMAND_DESCRIPTOR)) {
            return false;
        }
    }
    return true;
}
static_assert(rfs_command_table_is_ordered(), "RFS_COMMANDS is in code order and classed by code");
#endif

#endif
