/* SPDX-License-Identifier: MIT */
#include "client/rfs_result.h"

/* The names from RFS_MORE down to RFS_WALK_LOST, then the one for any other
 * value, in one text: short, and without a table of pointers, so that
 * firmware can afford them. */
static const char RFS_NAMES[] = "incomplete\0"
                                "success\0"
                                "service failed\0"
                                "no ack\0"
                                "no reply\0"
                                "bad ack\0"
                                "bad frame\0"
                                "bad checksum\0"
                                "bad kind\0"
                                "bad origin\0"
                                "other command\0"
                                "other fd or tag\0"
                                "bad status\0"
                                "bad data\0"
                                "stray bytes\0"
                                "unexpected reply\0"
                                "too long\0"
                                "transport failed\0"
                                "walk expired\0"
                                "bad argument\0"
                                "position unknown\0"
                                "walk lost\0"
                                "unknown result";

const char* rfs_result_name(int result) {
    int skip = result > RFS_MORE || result < RFS_WALK_LOST ? RFS_MORE - RFS_WALK_LOST + 1
                                                           : RFS_MORE - result;
    const char* name = RFS_NAMES;
    while (skip-- > 0) {
        while (*name++ != '\0') {
        }
    }
    return name;
}
