/* SPDX-License-Identifier: MIT */
/* A firmware's own names beside the client's headers: a vendor HAL or an
 * application defines names like these, as macros before the headers and as
 * functions, objects and types after them. The headers bring only names of
 * the rfs_/RFS_ prefix, so this compiles, warning-free (CTest:
 * build.client-headers-bring-only-prefixed-names). */

/* Macros first: a header that used any of these words, in a declaration, an
 * expression or an include guard, would change or vanish. */
#define STATUS_OK 0
#define STATUS_FAILED (-1)
#define OPEN_RDONLY 0x0u
#define OPEN_CREAT 0x40u
#define WHENCE_SET 0
#define MAX_PACKET_SIZE 64u
#define MAX_PACKET_DATA 56u
#define PACKET_HEADER_SIZE 4u
#define FRAME_START 0x7E
#define FRAME_END 0x7F
#define CMD_OPEN 1
#define KIND_FILE_PACKET 2
#define PATH_ARG_MAX 32
#define VALUE_REPLY_SIZE 4
#define CONSTANT(type, name, value) static const type name = (value);
#define INLINE static inline
#define STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#define ENUM(name, type) enum name
#define TEXT(name, value) static const char name[] = value;
#define PROTOCOL_H
#define COMMANDS_H
#define PROTOCOL_COMMANDS_H
#define PACKET_H
#define FRAME_H
#define RECORDS_H
#define LIMITS_H
#define PORTABLE_H
#define BYTE_ORDER_H
#define REQUESTS_H
#define CLIENT_H
#define PARSER_H
#define RESULT_H
#define VERSION_H
#define FILE_H
#define INTERNAL_H

#include "client/rfs_client.h"
#include "client/rfs_file.h"

/* Then the firmware's own functions, objects and types. */
struct stat_record {
    unsigned long size;
};
struct statfs_record {
    unsigned long blocks;
};
struct command_info {
    const char* text;
};
enum command_code { CMD_CLOSE = 1, CMD_READ = 2 };
static const struct command_info COMMANDS[2] = {{"reset"}, {"blink"}};
enum { COMMAND_COUNT = 2 };

const struct command_info* find_command(int index);
const struct command_info* find_command(int index) {
    return index >= 0 && index < COMMAND_COUNT ? &COMMANDS[index] : 0;
}

uint8_t checksum8(const uint8_t* bytes, size_t count);
uint8_t checksum8(const uint8_t* bytes, size_t count) {
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum = (uint8_t)(sum ^ bytes[i]);
    }
    return sum;
}

uint32_t load_le32(const uint8_t* bytes);
uint32_t load_le32(const uint8_t* bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8;
}

int is_descriptor_command(int cmd);
int is_descriptor_command(int cmd) {
    return cmd == CMD_READ;
}

/* Both sets of names in one function: the firmware's and the client's. */
int firmware_uses_both(struct rfs_client* client, const uint8_t* bytes);
int firmware_uses_both(struct rfs_client* client, const uint8_t* bytes) {
    struct stat_record own = {STATUS_OK};
    struct rfs_stat_record record;
    const int result = rfs_stat(client, "/cache/ufs/a", &record);
    own.size = record.size + checksum8(bytes, MAX_PACKET_SIZE) + load_le32(bytes);
    const struct command_info* mine = find_command(CMD_CLOSE);
    const struct rfs_command_info* theirs = rfs_find_command(RFS_CMD_OPEN);
    return result + (int)own.size + (mine != 0) + (theirs != 0) + is_descriptor_command(CMD_OPEN) +
           (int)RFS_STATUS_OK + (int)RFS_OPEN_RDONLY + (int)OPEN_RDONLY + (int)RFS_MAX_PACKET_SIZE;
}
