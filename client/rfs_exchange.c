/* SPDX-License-Identifier: MIT */
/* One exchange on the link, as a state machine that the non-blocking calls
 * step and the blocking calls run to its end: the request frame out, "OK"
 * and the reply frame back through the parser, within the time-out. After an
 * error once a request went out, the next request is preceded by a fence
 * that puts the link back in step. */
#include "client/rfs_client.h"
#include "client/rfs_internal.h"

/* A fence is a find without a path, which the service answers, always, with
 * the tag it carries. The service answers in order, so once a fence's answer
 * is in, no reply to an earlier request can follow.
 *
 * A frame cut short on the link, or whose head changed its length, leaves
 * the service holding it and taking the next bytes for its rest: a fence may
 * be swallowed, and with a length raised so may a hundred more. A fence that
 * gets no "OK" is therefore followed by a flush, a frame's worth of zeros:
 * they complete or overrun whatever the service holds (its last byte is then
 * no end marker, and a read that overruns is dropped whole), and where
 * nothing is held they are refused at the first byte, which is no start
 * marker, so none of them is answered. Then the line is left quiet for a
 * time-out, so that no read of the service's holds zeros and the next fence
 * together, and the fence is sent again. */
RFS_STATIC_ASSERT(RFS_FRAME_START != 0 && RFS_FRAME_END != 0, "zeros start and end no frame");

/* The answer time doubles, after time-outs that had "OK", while it stays
 * within this. */
#define RFS_BACKOFF_CEILING_MS 2000u

/* Every reply but a read's fits a list entry's size: such a reply's line
 * time is that of this frame. */
#define RFS_SMALL_REPLY_FRAME (RFS_FRAME_OVERHEAD + RFS_PACKET_HEADER_SIZE + RFS_LIST_ENTRY_SIZE)
#define RFS_SMALL_REPLY(NAME, code, name, cls, request, wrong, reply, size, failure)               \
    RFS_STATIC_ASSERT((int)RFS_CMD_##NAME == (int)RFS_CMD_READ ||                                  \
                          (int)(size) <= (int)RFS_LIST_ENTRY_SIZE,                                 \
                      "RFS_CMD_" #NAME "'s reply fits a list entry's size");
RFS_COMMAND_TABLE(RFS_SMALL_REPLY)

/* A wait for the transmitter (write took nothing) in a blocking exchange. */
#define RFS_WRITE_WAIT_MS 1u

enum rfs_phase { RFS_PHASE_IDLE = 0, RFS_PHASE_SEND = 1, RFS_PHASE_RECEIVE = 2 };

uint32_t rfs_now(const struct rfs_client* client) {
    return client->transport.now_ms != NULL ? client->transport.now_ms(client->transport.user) : 0;
}

static void zero(void* to, size_t count) {
    uint8_t* bytes = (uint8_t*)to;
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = 0;
    }
}

int rfs_init(struct rfs_client* client, const struct rfs_transport* transport) {
    if (client == NULL) {
        return RFS_BAD_ARGUMENT;
    }
    /* Every field starts at zero: no exchange, in step, no walk. */
    zero(client, sizeof *client);
    if (transport == NULL || transport->read == NULL || transport->write == NULL ||
        (transport->lock == NULL) != (transport->unlock == NULL)) {
        return RFS_BAD_ARGUMENT;
    }
    client->ready = RFS_READY;
    client->transport = *transport;
    client->timeout_ms = RFS_DEFAULT_TIMEOUT_MS;
    client->next_tag = 1;
    /* A start after a reset that kept the link up: an earlier run's replies
     * may still come (the first request fences), and the service may hold
     * its walk of any text, stepped just now (the first walk ends it). */
    client->out_of_step = true;
    client->walk_open = true;
    client->walk_last_step_ms = rfs_now(client);
    return RFS_OK;
}

void rfs_assume_fresh_link(struct rfs_client* client) {
    client->out_of_step = false;
    client->walk_open = false;
}

void rfs_set_timeout(struct rfs_client* client, uint32_t timeout_ms) {
    client->timeout_ms = timeout_ms;
}

void rfs_set_next_tag(struct rfs_client* client, uint8_t tag) {
    client->next_tag = tag;
}

int32_t rfs_take_tag(struct rfs_client* client) {
    const uint8_t tag = client->next_tag;
    client->next_tag = (uint8_t)(tag + 1u);
    return tag;
}

/* (The parser always stores into the context's frame buffer.) */
const uint8_t* rfs_reply_data(const struct rfs_client* client) {
    return client->frame + RFS_FRAME_HEAD_SIZE + RFS_PACKET_HEADER_SIZE;
}

/* (A whole frame's packet holds at least its header: the parser checks.) */
uint16_t rfs_reply_length(const struct rfs_client* client) {
    return client->parser.stage == RFS_STAGE_DONE
               ? (uint16_t)(client->parser.frame_size - RFS_FRAME_OVERHEAD - RFS_PACKET_HEADER_SIZE)
               : 0;
}

/* The time-out of the frame in flight: the service's answer time, doubled
 * after each time-out that had "OK" (the service may be slow) while it stays
 * within RFS_BACKOFF_CEILING_MS, each answer halving the doublings; and with a
 * known link rate the line time of the frame, "OK" and the largest reply the
 * request can get (a fence's may come behind a whole late reply, and the
 * flush's quiet time follows the zeros' line time). */
static uint32_t limit_ms(const struct rfs_client* client) {
    const uint32_t rate = client->transport.link_bytes_per_second;
    const uint32_t bytes =
        (uint32_t)client->size + RFS_FRAME_ACK_SIZE +
        (client->recovery != 0 || client->cmd == RFS_CMD_READ ? RFS_MAX_FRAME_SIZE
                                                              : RFS_SMALL_REPLY_FRAME);
    return (client->timeout_ms << client->backoff) +
           (rate == 0 ? 0 : (bytes * 1000u + rate - 1u) / rate);
}

int rfs_refuse(struct rfs_client* client, int result) {
    client->phase = RFS_PHASE_IDLE;
    client->outcome = (int8_t)result;
    return result;
}

/* The parts of one exchange: the request, or before it while the link is
 * out of step the fence, the flush, the fence again. */
enum rfs_part { RFS_REQUEST = 0, RFS_FENCE = 1, RFS_FLUSH = 2, RFS_FENCE_AGAIN = 3 };
RFS_STATIC_ASSERT((RFS_FENCE & RFS_FENCE_AGAIN & 1) == 1 && (RFS_FLUSH & 1) == 0,
                  "the fences are the odd parts");

/* A packet of no data with the header given, sealed into a frame. */
static uint16_t seal(uint8_t* frame, uint8_t origin, uint8_t cmd, int8_t status, int32_t fd,
                     size_t length) {
    rfs_packet_put_header(frame + RFS_FRAME_HEAD_SIZE, RFS_KIND_FILE_PACKET, origin, cmd, status,
                          fd);
    return rfs_frame_seal(frame, (uint16_t)(RFS_PACKET_HEADER_SIZE + length));
}

/* The fence frame, and "OK" with the service's answer to it. */
#define RFS_FENCE_SIZE (RFS_FRAME_OVERHEAD + RFS_PACKET_HEADER_SIZE)
#define RFS_FENCE_ANSWER_SIZE (RFS_FRAME_ACK_SIZE + RFS_FENCE_SIZE)

/* The fence's bytes as they go out (at out), or "OK" and its answer as they
 * must come back: the answer is known to the byte, so it is matched as it
 * comes and the frame buffer keeps the request. The fence carries the last
 * tag taken. */
void rfs_fence_bytes(const struct rfs_client* client, uint8_t* out, bool answer) {
    const int32_t tag = (uint8_t)(client->next_tag - 1u);
    out[0] = (uint8_t)RFS_FRAME_ACK[0];
    out[1] = (uint8_t)RFS_FRAME_ACK[1];
    seal(out + (answer ? RFS_FRAME_ACK_SIZE : 0),
         answer ? rfs_reply_origin(RFS_CMD_FIND) : rfs_request_origin(RFS_CMD_FIND), RFS_CMD_FIND,
         answer ? RFS_STATUS_FAILED : RFS_STATUS_OK,
         answer ? rfs_expected_reply_fd(RFS_CMD_FIND, tag) : tag, 0);
}

/* Starts a part of the exchange: its frame goes out from the first byte,
 * and its time starts. */
static void begin_part(struct rfs_client* client, uint8_t part) {
    client->recovery = part;
    client->phase = RFS_PHASE_SEND;
    client->size = part == RFS_FLUSH ? RFS_MAX_FRAME_SIZE
                   : part != RFS_REQUEST
                       ? RFS_FENCE_SIZE
                       : (uint16_t)(rfs_frame_declared_length(client->frame) + RFS_FRAME_OVERHEAD);
    if ((part & 1u) != 0) { /* a fence: a tag of its own */
        rfs_take_tag(client);
    }
    rfs_parser_begin(&client->parser, client->frame); /* (only its fields) */
    client->sent = 0;
    client->matched = 0;
    client->waited_ms = 0;
    client->start_ms = rfs_now(client);
}

/* What a failure means where it comes. Once a request is out (or a frame
 * cut short), replies to it may still come: the link is out of step until a
 * fence is answered, and a descriptor command's effect is unknown, and with
 * it the file's position. */
static int fail(struct rfs_client* client, int result) {
    if (client->sent > 0 && client->recovery == RFS_REQUEST) {
        client->out_of_step = true;
        if (client->phase == RFS_PHASE_RECEIVE && rfs_is_descriptor_command(client->cmd)) {
            result = RFS_POSITION_UNKNOWN;
        }
    }
    return rfs_refuse(client, result);
}

/* The whole reply frame (the parser is done) against the request. */
static int checked(const struct rfs_client* client) {
    return rfs_check_reply(client->frame + RFS_FRAME_HEAD_SIZE,
                           (uint16_t)(client->parser.frame_size - RFS_FRAME_OVERHEAD), client->cmd,
                           client->fd);
}

/* A byte dropped while the fence's answer is awaited costs a millisecond of
 * the time-out while the clock has not moved since the part began (a clock
 * that stands still, or none), so that a link which babbles then still
 * ends; on a clock that runs, the bytes' own time counts, so a late whole
 * reply costs no more than its line time. */
static void count_stray(struct rfs_client* client) {
    if (rfs_now(client) == client->start_ms) {
        ++client->waited_ms;
    }
}

int rfs_feed(struct rfs_client* client, const uint8_t* bytes, size_t count) {
    uint8_t answer[RFS_FENCE_ANSWER_SIZE];
    rfs_fence_bytes(client, answer, true);
    /* Nothing can answer a frame not yet sent: bytes then are dropped. */
    if (client->phase != RFS_PHASE_RECEIVE) {
        return client->phase == RFS_PHASE_IDLE ? client->outcome : RFS_MORE;
    }
    if (client->recovery == RFS_REQUEST) {
        /* (Bytes behind a whole frame are RFS_STRAY_BYTES to the parser.) */
        int parsed = rfs_parser_feed(&client->parser, bytes, count);
        if (parsed == RFS_MORE) {
            return RFS_MORE;
        }
        if (parsed == RFS_OK) {
            parsed = client->expect_reply ? checked(client) : RFS_UNEXPECTED_REPLY;
        }
        if (parsed != RFS_OK && parsed != RFS_FAILED) {
            return fail(client, parsed);
        }
        /* An answer: the answer time comes back toward the base (half
         * its doublings go). */
        client->backoff >>= 1;
        return rfs_refuse(client, parsed);
    }
    /* Everything before the fence's answer is dropped (a late reply, a stale
     * one whatever its tag, noise), and all during the flush; a byte that
     * breaks the answer off may begin it. Once it is in, the request goes
     * out: what comes with the answer is dropped. */
    for (size_t i = 0; i < count && client->phase == RFS_PHASE_RECEIVE; ++i) {
        if (client->recovery != RFS_FLUSH && bytes[i] == answer[client->matched]) {
            if (++client->matched == RFS_FENCE_ANSWER_SIZE) {
                client->out_of_step = false;
                begin_part(client, RFS_REQUEST);
            }
            continue;
        }
        count_stray(client);
        client->matched = bytes[i] == (uint8_t)RFS_FRAME_ACK[0];
    }
    return RFS_MORE;
}

/* Time is up for the part in flight. A fence without its answer is
 * followed by the flush, and the flush's quiet time by the fence again. */
static int time_up(struct rfs_client* client) {
    const uint8_t part = client->recovery;
    if (part == RFS_FENCE || part == RFS_FLUSH) {
        begin_part(client, (uint8_t)(part + 1u));
        return RFS_MORE;
    }
    /* No "OK", or the fence again unanswered (the request was not sent, and
     * the link stays out of step: the next request begins with a fence
     * again). */
    int result = RFS_NO_ACK;
    if (part == RFS_REQUEST && client->parser.stage > RFS_STAGE_ACK) {
        if (!client->expect_reply && client->parser.stored == 0) {
            return rfs_refuse(client, RFS_OK); /* "OK" and silence, as expected */
        }
        /* "OK" came, the reply did not: the service may be slower than the
         * answer time (a sync before a path command on a busy card). (An
         * answer time of 0 stays 0: the wrap leaves it above the half.) */
        if ((client->timeout_ms << client->backoff) - 1u < RFS_BACKOFF_CEILING_MS / 2u) {
            ++client->backoff;
        }
        result = RFS_NO_REPLY;
    }
    return fail(client, result);
}

/* One step: writes what the link takes of the frame going out, or reads
 * what comes within `wait` ms. A wait that brings nothing counts as that
 * much time passed, even when the clock stands still. */
static int step(struct rfs_client* client, uint32_t wait) {
    if (client->ready != RFS_READY) {
        return RFS_BAD_ARGUMENT;
    }
    if (client->phase == RFS_PHASE_IDLE) {
        return client->outcome;
    }
    const uint32_t elapsed = rfs_now(client) - client->start_ms;
    const uint32_t used = elapsed > client->waited_ms ? elapsed : client->waited_ms;
    const uint32_t limit = limit_ms(client);
    if (used >= limit) {
        return time_up(client);
    }
    if (wait > limit - used) {
        wait = limit - used;
    }
    /* While the link is put back in step: the fence as it goes out, or its
     * answer as it comes back (the flush: zeros); the byte behind takes what
     * comes, one at a time, and what comes while the transmitter is full. */
    uint8_t scratch[RFS_FENCE_SIZE + 2];
    uint8_t* const spare = scratch + RFS_FENCE_SIZE + 1;
    zero(scratch, sizeof scratch);
    uint8_t* into = client->frame + client->parser.stored;
    size_t room = (size_t)(RFS_MAX_FRAME_SIZE - client->parser.stored);
    const uint8_t* out = client->frame + client->sent;
    size_t rest = (size_t)(client->size - client->sent);
    const uint8_t part = client->recovery;
    if (part != RFS_REQUEST) {
        out = scratch;
        if (part != RFS_FLUSH) {
            rfs_fence_bytes(client, scratch, false);
            out += client->sent;
        }
        rest = rest > RFS_FENCE_SIZE ? RFS_FENCE_SIZE : rest;
        into = spare;
        room = 1;
    }
    if (client->phase == RFS_PHASE_SEND) {
        const int32_t put = client->transport.write(client->transport.user, out, rest);
        if ((size_t)put > rest) { /* (a negative count converts above it) */
            return fail(client, RFS_TRANSPORT);
        }
        client->sent = (uint16_t)(client->sent + (uint16_t)put);
        if (client->sent == client->size) {
            client->phase = RFS_PHASE_RECEIVE;
            return RFS_MORE;
        }
        if (put > 0 || wait == 0) {
            return RFS_MORE;
        }
        /* The transmitter is full: wait for it, dropping what comes (nothing
         * can answer a frame not yet whole). */
        wait = RFS_WRITE_WAIT_MS;
        into = spare;
        room = 1;
    }
    const int32_t got = client->transport.read(client->transport.user, into, room, wait);
    if ((size_t)got > room) {
        return fail(client, RFS_TRANSPORT);
    }
    if (got == 0 || client->phase == RFS_PHASE_SEND) {
        client->waited_ms += wait; /* (the transmitter's wait counts in full) */
        return RFS_MORE;
    }
    return rfs_feed(client, into, (size_t)got);
}

int rfs_poll(struct rfs_client* client) {
    return step(client, 0);
}

int rfs_finish(struct rfs_client* client) {
    int result = RFS_MORE;
    while (result == RFS_MORE) {
        result = step(client, UINT32_MAX); /* as long as the time-out leaves */
    }
    return result;
}

uint8_t* rfs_request_data_area(struct rfs_client* client) {
    return client->frame + RFS_FRAME_HEAD_SIZE + RFS_PACKET_HEADER_SIZE;
}

int rfs_begin_request(struct rfs_client* client) {
    if (client == NULL || client->ready != RFS_READY) {
        return RFS_BAD_ARGUMENT;
    }
    if (client->transport.lock != NULL) {
        client->transport.lock(client->transport.user);
    }
    /* An exchange left unfinished, or bytes that came while none was in
     * progress (a reply repeated, or one to a run before a reset): what
     * comes next may not be this request's answer. */
    if (client->phase != RFS_PHASE_IDLE ||
        client->transport.read(client->transport.user, client->frame, 1, 0) != 0) {
        client->out_of_step = true;
    }
    return RFS_OK; /* (the builder starts the exchange, or refuses) */
}

int rfs_start_built(struct rfs_client* client, uint8_t cmd, int32_t fd, size_t length,
                    bool expect_reply) {
    /* The reply overwrites the request: a list's path text is noted first. */
    if (cmd == RFS_CMD_LIST) {
        client->request_text_hash = rfs_text_hash(rfs_request_data_area(client), length);
        client->walk_owner = 0; /* a walk's step claims the cursor after this */
    }
    client->expect_reply = expect_reply;
    client->cmd = cmd;
    client->fd = fd;
    seal(client->frame, rfs_request_origin(cmd), cmd, RFS_STATUS_OK, fd, length);

    /* Out of step, the fence goes first (and the flush and the fence again
     * when it gets no "OK"): each a part of this exchange, stepped as the
     * request is. */
    begin_part(client, client->out_of_step ? RFS_FENCE : RFS_REQUEST);
    return RFS_MORE;
}

int rfs_end(struct rfs_client* client, int result) {
    if (client != NULL && client->ready == RFS_READY && client->transport.unlock != NULL) {
        client->transport.unlock(client->transport.user);
    }
    return result;
}

int rfs_settle(struct rfs_client* client, int result) {
    return result == RFS_MORE ? rfs_finish(client) : result;
}

uint32_t rfs_text_hash(const uint8_t* text, size_t length) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length && text[i] != 0; ++i) {
        hash = (hash ^ text[i]) * 16777619u;
    }
    return hash;
}

void rfs_copy(void* to, const void* from, size_t count) {
    uint8_t* out = (uint8_t*)to;
    const uint8_t* in = (const uint8_t*)from;
    for (size_t i = 0; i < count; ++i) {
        out[i] = in[i];
    }
}

int rfs_start_request(struct rfs_client* client, uint8_t cmd, int32_t fd, const uint8_t* data,
                      size_t length, bool expect_reply) {
    const int result = rfs_begin_request(client);
    if (result != RFS_OK) {
        return result;
    }
    if (length > RFS_MAX_PACKET_DATA || (length > 0 && data == NULL)) {
        return rfs_refuse(client, length > RFS_MAX_PACKET_DATA ? RFS_TOO_LONG : RFS_BAD_ARGUMENT);
    }
    rfs_copy(rfs_request_data_area(client), data, length);
    return rfs_start_built(client, cmd, fd, length, expect_reply);
}

int rfs_request(struct rfs_client* client, uint8_t cmd, int32_t fd, const uint8_t* data,
                size_t length, bool expect_reply) {
    return rfs_end(
        client, rfs_settle(client, rfs_start_request(client, cmd, fd, data, length, expect_reply)));
}
