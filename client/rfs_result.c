/* SPDX-License-Identifier: MIT */
#include "client/rfs_result.h"

/* The names from RFS_MORE down to RFS_WALK_LOST, then the one for any other
 * value, in one text: short, and without a table of pointers, so that
 * firmware can afford them. */
static const char RFS_NAMES[] = "more\0"
                                "ok\0"
                                "failed\0"
                                "no ack\0"
                                "no reply\0"
                                "bad ack\0"
                                "bad frame\0"
                                "bad sum\0"
                                "bad kind\0"
                                "bad origin\0"
                                "bad cmd\0"
                                "bad fd\0"
                                "bad status\0"
                                "bad data\0"
                                "stray\0"
                                "unasked\0"
                                "too long\0"
                                "transport\0"
                                "walk idle\0"
                                "bad arg\0"
                                "position unknown\0"
                                "walk lost\0"
                                "unknown";

const char* rfs_result_name(int result) {
    /* Any value outside the range wraps to a large count. */
    unsigned skip = (unsigned)RFS_MORE - (unsigned)result;
    if (skip > (unsigned)(RFS_MORE - RFS_WALK_LOST)) {
        skip = RFS_MORE - RFS_WALK_LOST + 1;
    }
    const char* name = RFS_NAMES;
    while (skip-- > 0) {
        while (*name++ != '\0') {
        }
    }
    return name;
}
