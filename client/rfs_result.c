/* SPDX-License-Identifier: MIT */
#include "client/rfs_result.h"

const char* rfs_result_name(int result) {
    switch (result) {
    case RFS_MORE:
        return "incomplete reply";
    case RFS_OK:
        return "success";
    case RFS_FAILED:
        return "the service reports failure";
    case RFS_NO_ACK:
        return "no acknowledgement";
    case RFS_NO_REPLY:
        return "no reply";
    case RFS_BAD_ACK:
        return "bytes other than the acknowledgement";
    case RFS_BAD_FRAME:
        return "malformed reply frame";
    case RFS_BAD_CHECKSUM:
        return "reply checksum wrong";
    case RFS_BAD_KIND:
        return "reply is not a file packet";
    case RFS_BAD_ORIGIN:
        return "reply origin wrong";
    case RFS_BAD_CMD:
        return "reply to another command";
    case RFS_BAD_FD:
        return "reply to another descriptor or tag";
    case RFS_BAD_STATUS:
        return "reply status invalid";
    case RFS_BAD_DATA:
        return "reply data malformed";
    case RFS_STRAY_BYTES:
        return "stray bytes on the channel";
    case RFS_UNEXPECTED_REPLY:
        return "reply to a request the service leaves unanswered";
    case RFS_TOO_LONG:
        return "request does not fit a packet";
    case RFS_TRANSPORT:
        return "transport failure";
    case RFS_WALK_EXPIRED:
        return "list walk idle too long";
    case RFS_BAD_ARGUMENT:
        return "missing argument";
    case RFS_POSITION_UNKNOWN:
        return "descriptor command's outcome unknown";
    case RFS_WALK_LOST:
        return "list walk replaced by another";
    default:
        return "unknown result";
    }
}
