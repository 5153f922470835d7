/* SPDX-License-Identifier: MIT */
/* The one result code every rfs_ call returns. 0 and -1 are the service's
 * own status; everything below tells why no reply could be taken. */
#ifndef RFS_RESULT_H
#define RFS_RESULT_H

#ifdef __cplusplus
extern "C" {
#endif

enum rfs_result {
    RFS_MORE = 1,               /* the parser needs more bytes (rfs_parser_feed only) */
    RFS_OK = 0,                 /* the service answered status 0 (open: a descriptor) */
    RFS_FAILED = -1,            /* the service answered status -1 (open: no descriptor) */
    RFS_NO_ACK = -2,            /* no "OK" within the time-out: the frame was lost */
    RFS_NO_REPLY = -3,          /* "OK", then no whole reply frame within the time-out */
    RFS_BAD_ACK = -4,           /* the bytes before the reply are not "OK" */
    RFS_BAD_FRAME = -5,         /* markers, declared length or end marker wrong */
    RFS_BAD_CHECKSUM = -6,      /* the checksum does not match the packet */
    RFS_BAD_KIND = -7,          /* the reply packet is not a file packet */
    RFS_BAD_ORIGIN = -8,        /* origin is not the reply origin of the command's class */
    RFS_BAD_CMD = -9,           /* the reply echoes another command */
    RFS_BAD_FD = -10,           /* the reply echoes another descriptor or tag */
    RFS_BAD_STATUS = -11,       /* status is neither 0 nor -1 (or not -1 for open) */
    RFS_BAD_DATA = -12,         /* the reply's data is not what the command answers */
    RFS_STRAY_BYTES = -13,      /* bytes after the reply frame, or left on the channel */
    RFS_UNEXPECTED_REPLY = -14, /* a reply to a request the service leaves unanswered */
    RFS_TOO_LONG = -15,         /* the request does not fit a packet */
    RFS_TRANSPORT = -16,        /* the transport's write or read failed */
    RFS_WALK_EXPIRED = -17,     /* a list walk idle for RFS_LIST_IDLE_MS: it would restart */
    RFS_BAD_ARGUMENT = -18,     /* a NULL pointer where the call needs one, a transport
                                   without read or write, or a context rfs_init did not
                                   accept */
    RFS_POSITION_UNKNOWN = -19, /* a descriptor command went out and no answer to it
                                  could be taken: whether it acted, and so the file's
                                  position, is unknown (lseek tells) */
    RFS_WALK_LOST = -20         /* the service's one walk is no longer this walk's (another
                                   walk or list step came between): begin it again */
};

/* A short English name of the result ("no acknowledgement", ...). */
const char* rfs_result_name(int result);

#ifdef __cplusplus
}
#endif

#endif
