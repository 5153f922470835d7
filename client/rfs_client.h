/* SPDX-License-Identifier: MIT */
/* rfs: the client side of the morvash-remotefs channel protocol, in portable
 * C11 for the peer's firmware. Freestanding: no heap, no stdio, no POSIX, no
 * global state. The caller owns the context (and with it the one frame
 * buffer) and supplies the transport; every call returns one rfs_result.
 *
 * One request is in flight at a time: each call writes one frame, then reads
 * "OK" and the one reply frame through the incremental parser (rfs_parser.h),
 * checks it, and decodes it into the caller's typed result. After a failure
 * once a request went out, the next request is preceded by a fence that
 * drops whatever of earlier exchanges still comes (docs/client.md). The
 * blocking calls are a builder and a decoder of the non-blocking mode
 * (below). */
#ifndef RFS_CLIENT_H
#define RFS_CLIENT_H

#include "client/rfs_parser.h"
#include "client/rfs_result.h"
#include "client/rfs_version.h"
#include "protocol/protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The link to the service, supplied by the port. `user` is handed back to
 * each callback untouched. */
struct rfs_transport {
    void* user;
    /* Writes up to count bytes; returns how many it took (called again for
     * the rest), 0 when it can take none now (tried again a millisecond
     * later, within the time-out), or a negative value when the link
     * failed. */
    int32_t (*write)(void* user, const uint8_t* bytes, size_t count);
    /* Waits at most timeout_ms for bytes and returns how many it put into
     * buffer (1 to room), 0 when none came in time, or a negative value when
     * the link failed. A timeout_ms of 0 only takes what is already there. */
    int32_t (*read)(void* user, uint8_t* buffer, size_t room, uint32_t timeout_ms);
    /* Optional (NULL when the port has no clock): milliseconds from any
     * start, wrapping at 2^32. A frame's time-out runs on it and on the
     * waits that brought nothing (each counts as long as it was asked), so a
     * clock that stands still still ends an exchange; with it a list walk
     * knows the service's idle rule. */
    uint32_t (*now_ms)(void* user);
    /* The link's rate in bytes per second, each way; 0 when unknown. A
     * frame's time-out is the answer time in force plus, at this rate, the
     * line time of the frame, "OK" and the largest reply it can get. */
    uint32_t link_bytes_per_second;
    /* Optional, both or neither, for tasks that share one context: each
     * builder takes the lock, each decoder (or rfs_end) releases it. */
    void (*lock)(void* user);
    void (*unlock)(void* user);
};

/* The service's answer time: it answers within milliseconds; sync() before
 * every path command is its slowest part. */
RFS_CONSTANT(uint32_t, RFS_DEFAULT_TIMEOUT_MS, 2000)

/* Everything the client keeps between calls. Opaque in use: only the rfs_
 * functions touch its fields. */
struct rfs_client {
    uint32_t ready; /* a mark rfs_init leaves once it accepted the transport */
    struct rfs_transport transport;
    uint32_t timeout_ms; /* the service's answer time, doubled `backoff` times in force */
    /* The exchange in progress (or the last one's result, once idle). */
    int32_t fd;
    uint32_t start_ms;          /* now_ms when its part in progress began to go out */
    uint32_t waited_ms;         /* the waits that brought nothing, as long as they were asked */
    uint32_t request_text_hash; /* a list request's path text */
    uint32_t walk_text_hash;    /* which path text the service's walk was started for */
    uint32_t walk_last_step_ms; /* now_ms at its last step (with a clock only) */
    uint16_t sent;              /* how much of the frame in flight was written */
    uint16_t size;              /* the frame in flight's size (the fence's, the flush's) */
    uint16_t walk_owner;        /* the rfs_list_walk that made the walk's last step, 0 for none */
    uint16_t walk_serials;      /* the last serial handed to a walk */
    uint8_t next_tag;           /* the tag of the next path command; runs through all 256 */
    uint8_t phase;
    uint8_t cmd;
    int8_t outcome;
    uint8_t recovery; /* 0: the request itself; else the fence, the flush, the fence again */
    uint8_t matched;  /* bytes of the fence's answer ("OK" and its frame) come in a row */
    uint8_t backoff;  /* doublings of the answer time in force (time-outs after "OK") */
    bool expect_reply;
    bool out_of_step; /* replies to earlier requests may still come: fences first */
    bool walk_open;   /* the service's walk may continue: its last entry was not the end */
    struct rfs_parser parser;
    /* One frame: the request is built here, then the reply frame lands here. */
    uint8_t frame[RFS_MAX_FRAME_SIZE];
};

/* A fresh context on the given transport, with RFS_DEFAULT_TIMEOUT_MS and
 * the first tag 1. RFS_BAD_ARGUMENT (and a context every call refuses) when
 * client or transport is NULL, read or write is missing, or only one of lock
 * and unlock is given. */
int rfs_init(struct rfs_client* client, const struct rfs_transport* transport);
/* A context starts out of step: after a reset that kept the link up, an
 * earlier run's replies may still come and the service may still hold its
 * walk, so the first request is preceded by a fence and the first walk
 * ends whatever walk the service holds. A port that knows the link fresh
 * (its channel just opened, nothing sent on it before) says so here, and
 * the first request goes out as it is. */
void rfs_assume_fresh_link(struct rfs_client* client);
/* The service's answer time, to which a stated link rate adds line time.
 * In force it doubles after a time-out that had "OK" while at most 1,000 ms,
 * and each reply halves the doublings again; setting it keeps them
 * (docs/client.md, "The time-out rule"). */
void rfs_set_timeout(struct rfs_client* client, uint32_t timeout_ms);
/* The tag the next path command carries. */
void rfs_set_next_tag(struct rfs_client* client, uint8_t tag);

/* ---- Results of the commands ------------------------------------------- */

/* The chdir answer: the new absolute working directory with '/' appended. */
struct rfs_path {
    char text[RFS_CHDIR_REPLY_MAX]; /* NUL-terminated */
};

/* One list entry; an empty name (name_length 0) is the end of the walk. */
struct rfs_list_entry {
    char name[RFS_LIST_ENTRY_NAME_SIZE + 1]; /* NUL-terminated, the first 128 bytes */
    size_t name_length;
    uint32_t size;
    uint32_t mtime;
};

/* ---- Descriptor commands ------------------------------------------------ */
/* `value` gets the service's answer with RFS_OK and RFS_FAILED alike (it is
 * the failure value then); it is untouched on every other result. */

/* RFS_CMD_OPEN: RFS_OK with *fd the new descriptor, RFS_FAILED when the service
 * opened nothing. flags and mode are the board's (RFS_OPEN_* in protocol/requests.h). */
int rfs_open(struct rfs_client* client, const char* path, uint32_t flags, uint32_t mode,
             int32_t* fd);
/* RFS_CMD_READ: at most `count` bytes (and at most RFS_MAX_PACKET_DATA) into out,
 * which has room for `count`; *got says how many came. 0 at the end of file. */
int rfs_read(struct rfs_client* client, int32_t fd, uint8_t* out, uint32_t count, uint32_t* got);
/* RFS_CMD_WRITE: *written is what the service's write() returned. */
int rfs_write(struct rfs_client* client, int32_t fd, const uint8_t* data, size_t count,
              int32_t* written);
int rfs_lseek(struct rfs_client* client, int32_t fd, int32_t offset, int32_t whence,
              int32_t* position);
int rfs_fsize(struct rfs_client* client, int32_t fd, int32_t* size);
int rfs_ftrunc(struct rfs_client* client, int32_t fd, int32_t length);
int rfs_flush(struct rfs_client* client, int32_t fd);
int rfs_close(struct rfs_client* client, int32_t fd);

/* ---- Path commands ------------------------------------------------------ */
/* Paths are NUL-terminated and sent without the NUL. The service judges
 * their length (1 to RFS_PATH_ARG_MAX bytes); the client refuses only what does
 * not fit a packet. */
int rfs_path_fsize(struct rfs_client* client, const char* path, int32_t* size);
int rfs_statfs(struct rfs_client* client, const char* path, struct rfs_statfs_record* record);
int rfs_stat(struct rfs_client* client, const char* path, struct rfs_stat_record* record);
int rfs_remove(struct rfs_client* client, const char* path);
int rfs_move(struct rfs_client* client, const char* source, const char* destination);
int rfs_find(struct rfs_client* client, const char* path);
int rfs_chdir(struct rfs_client* client, const char* path, struct rfs_path* directory);
int rfs_mkdir(struct rfs_client* client, const char* path);
/* One RFS_CMD_LIST request: the next entry of the service's walk of path. Most
 * callers want the walk below instead. */
int rfs_list_step(struct rfs_client* client, const char* path, struct rfs_list_entry* entry);

/* ---- A list walk ------------------------------------------------------- */
/* The service keeps one walk for the whole channel and continues it only
 * for the same path text within RFS_LIST_IDLE_MS of its last step; otherwise the
 * next request starts again from the first entry.
 *
 *   struct rfs_list_walk walk;
 *   struct rfs_list_entry entry;
 *   int result = rfs_list_begin(client, &walk, "/cache/ufs/docs");
 *   while (result == RFS_OK && (result = rfs_list_next(client, &walk, &entry)) == RFS_OK &&
 *          entry.name_length != 0) { ... }
 */
struct rfs_list_walk {
    const char* path; /* the caller's text, kept for the walk's life */
    uint16_t serial;  /* which walk this is, to the context */
    bool started;     /* its first step was made */
    bool finished;    /* its end came */
};
/* Prepares a walk of path from its first entry. When an unfinished walk of
 * the same text may still be open on the service (it would be continued, not
 * restarted), it is ended first with one list request of another path. */
int rfs_list_begin(struct rfs_client* client, struct rfs_list_walk* walk, const char* path);
/* The next entry; an entry with name_length 0 ends the walk (RFS_OK). With a
 * clock, RFS_WALK_EXPIRED when the last step is RFS_LIST_IDLE_MS or more ago:
 * the service would start again from the first entry. */
int rfs_list_next(struct rfs_client* client, struct rfs_list_walk* walk,
                  struct rfs_list_entry* entry);

/* ---- Any request ------------------------------------------------------- */
/* One exchange: sends cmd with the whole 32-bit fd field and data, then waits
 * for "OK" and a reply checked against the request. Returns RFS_OK or
 * RFS_FAILED by the reply's status; its data stays in the context until the
 * next call (rfs_reply_data). With expect_reply false the service is expected
 * to acknowledge and stay silent: RFS_OK after "OK" and a quiet time-out,
 * RFS_UNEXPECTED_REPLY when a reply comes. */
int rfs_request(struct rfs_client* client, uint8_t cmd, int32_t fd, const uint8_t* data,
                size_t length, bool expect_reply);
/* The next tag, advanced: a path command's fd field. */
int32_t rfs_take_tag(struct rfs_client* client);
const uint8_t* rfs_reply_data(const struct rfs_client* client);
uint16_t rfs_reply_length(const struct rfs_client* client);

/* ---- The non-blocking mode --------------------------------------------- */
/* Each blocking call above is a builder and a decoder:
 *
 *   int result = rfs_start_read(client, fd, sizeof buffer);
 *   while (result == RFS_MORE) {
 *       other_work();
 *       result = rfs_poll(client);   (and rfs_feed with bytes a receive handler took)
 *   }
 *   result = rfs_decode_read(client, result, buffer, sizeof buffer, &got);
 *
 * A builder takes the lock (when the transport has one), builds the request
 * in the context and starts the exchange: RFS_MORE. Or it refuses
 * (RFS_TOO_LONG, RFS_BAD_ARGUMENT, ...), and nothing is sent. It never
 * waits: nothing goes out before the first rfs_poll or rfs_finish. While the
 * link is out of step (an exchange failed once its request was out, see
 * docs/client.md) the exchange begins with a fence, and a fence without its
 * answer is followed by a flush and a second fence: parts of the exchange
 * that rfs_poll and rfs_feed step as they step the request. An unanswered
 * second fence is RFS_NO_ACK, the request not sent. */
int rfs_start_open(struct rfs_client* client, const char* path, uint32_t flags, uint32_t mode);
int rfs_start_read(struct rfs_client* client, int32_t fd, uint32_t count);
int rfs_start_write(struct rfs_client* client, int32_t fd, const uint8_t* data, size_t count);
int rfs_start_lseek(struct rfs_client* client, int32_t fd, int32_t offset, int32_t whence);
int rfs_start_ftrunc(struct rfs_client* client, int32_t fd, int32_t length);
/* RFS_CMD_FSIZE, RFS_CMD_FLUSH, RFS_CMD_CLOSE: the descriptor alone. */
int rfs_start_descriptor(struct rfs_client* client, uint8_t cmd, int32_t fd);
/* A path command with one path and the next tag: RFS_CMD_PATH_FSIZE, RFS_CMD_STATFS,
 * RFS_CMD_STAT, RFS_CMD_REMOVE, RFS_CMD_LIST, RFS_CMD_FIND, RFS_CMD_CHDIR, RFS_CMD_MKDIR. */
int rfs_start_path(struct rfs_client* client, uint8_t cmd, const char* path);
int rfs_start_move(struct rfs_client* client, const char* source, const char* destination);
/* Any request, as rfs_request sends it; end it with rfs_finish and rfs_end. */
int rfs_start_request(struct rfs_client* client, uint8_t cmd, int32_t fd, const uint8_t* data,
                      size_t length, bool expect_reply);

/* One step of the exchange in progress, waiting for nothing: writes what the
 * transport takes, reads what it already has. RFS_MORE while the exchange
 * goes on, then its result (and that again until the next builder). The
 * time-out runs on now_ms: without a clock only rfs_finish ends a silent
 * exchange. */
int rfs_poll(struct rfs_client* client);
/* Bytes the port received itself (in a receive handler's buffer) for the
 * exchange in progress; returns as rfs_poll. Not from the handler itself:
 * from where rfs_poll would be called. */
int rfs_feed(struct rfs_client* client, const uint8_t* bytes, size_t count);
/* Runs the exchange in progress to its end, waiting within its time-out. */
int rfs_finish(struct rfs_client* client);
/* Releases the lock a builder took (the decoders do it themselves); returns
 * result. */
int rfs_end(struct rfs_client* client, int result);

/* The decoders take the builder's or rfs_poll's result: RFS_MORE is run to
 * its end first (rfs_finish), RFS_OK and RFS_FAILED are checked against the
 * reply's data and decoded, any other result is returned as it is; last they
 * release the lock. Their outputs are as the blocking calls' are. */
int rfs_decode_status(struct rfs_client* client, int result); /* no data */
/* write, lseek, fsize, ftrunc, path fsize: one int32 */
int rfs_decode_value(struct rfs_client* client, int result, int32_t* value);
int rfs_decode_open(struct rfs_client* client, int result, int32_t* fd);
int rfs_decode_read(struct rfs_client* client, int result, uint8_t* out, uint32_t count,
                    uint32_t* got);
int rfs_decode_statfs(struct rfs_client* client, int result, struct rfs_statfs_record* record);
int rfs_decode_stat(struct rfs_client* client, int result, struct rfs_stat_record* record);
int rfs_decode_chdir(struct rfs_client* client, int result, struct rfs_path* directory);
int rfs_decode_list(struct rfs_client* client, int result, struct rfs_list_entry* entry);

#ifdef __cplusplus
}
#endif

#endif
