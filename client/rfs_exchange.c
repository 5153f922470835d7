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

const uint8_t* rfs_reply_data(const struct rfs_client* client) {
    return rfs_parser_packet(&client->parser) + RFS_PACKET_HEADER_SIZE;
}

uint16_t rfs_reply_length(const struct rfs_client* client) {
    const uint16_t length = rfs_parser_packet_length(&client->parser);
    return length >= RFS_PACKET_HEADER_SIZE ? (uint16_t)(length - RFS_PACKET_HEADER_SIZE) : 0;
}

/* The time-out of the frame in flight: the service's answer time, and with a
 * known link rate the line time of the frame, "OK" and the largest reply. */
static uint32_t limit_ms(const struct rfs_client* client) {
    const uint32_t rate = client->transport.link_bytes_per_second;
    const uint32_t bytes = (uint32_t)client->size + RFS_FRAME_ACK_SIZE + RFS_MAX_FRAME_SIZE;
    return client->timeout_ms + (rate == 0 ? 0 : bytes * 1000u / rate + 1u);
}

int rfs_refuse(struct rfs_client* client, int result) {
    client->phase = RFS_PHASE_IDLE;
    client->outcome = (int8_t)result;
    return result;
}

/* Sends the request built in the frame buffer: its time starts. */
static void send_frame(struct rfs_client* client, uint8_t cmd, int32_t fd, size_t length) {
    rfs_packet_put_header(client->frame + RFS_FRAME_HEAD_SIZE, RFS_KIND_FILE_PACKET,
                          rfs_request_origin(cmd), cmd, 0, fd);
    client->size = rfs_frame_seal(client->frame, (uint16_t)(RFS_PACKET_HEADER_SIZE + length));
    client->cmd = cmd;
    client->fd = fd;
    client->phase = RFS_PHASE_SEND;
    rfs_parser_begin(&client->parser, client->frame); /* (only its fields) */
    client->sent = 0;
    client->waited_ms = 0;
    client->start_ms = rfs_now(client);
}

/* What a failure means where it comes. Once a request is out (or a frame
 * cut short), replies to it may still come: the link is out of step until a
 * fence is answered, and a descriptor command's effect is unknown, and with
 * it the file's position. */
static int fail(struct rfs_client* client, int result) {
    if (client->sent > 0 && !client->fencing) {
        client->out_of_step = true;
        if (client->phase == RFS_PHASE_RECEIVE && rfs_is_descriptor_command(client->cmd)) {
            result = RFS_POSITION_UNKNOWN;
        }
    }
    return rfs_refuse(client, result);
}

static int checked(const struct rfs_client* client) {
    return rfs_check_reply(rfs_parser_packet(&client->parser),
                           rfs_parser_packet_length(&client->parser), client->cmd, client->fd);
}

int rfs_feed(struct rfs_client* client, const uint8_t* bytes, size_t count) {
    if (client->phase == RFS_PHASE_IDLE) {
        return client->outcome;
    }
    /* Nothing can answer a request not yet sent: bytes then are dropped. */
    for (size_t i = 0; i < count && client->phase == RFS_PHASE_RECEIVE; ++i) {
        int parsed = rfs_parser_feed(&client->parser, bytes + i, 1);
        if (parsed == RFS_MORE) {
            continue;
        }
        if (parsed == RFS_OK) {
            parsed = !client->expect_reply ? RFS_UNEXPECTED_REPLY
                     : i + 1 < count && !client->fencing
                         ? RFS_STRAY_BYTES /* more behind the reply */
                         : checked(client);
        }
        const bool answer = parsed == RFS_OK || parsed == RFS_FAILED;
        /* A step of the service's one walk moves it; a refused request does
         * not. */
        if (client->cmd == RFS_CMD_LIST && parsed == RFS_OK &&
            client->parser.frame_size ==
                RFS_FRAME_OVERHEAD + RFS_PACKET_HEADER_SIZE + RFS_CMD_LIST_REPLY_SIZE) {
            client->walk_open = rfs_reply_data(client)[RFS_LIST_ENTRY_NAME] != 0;
            client->walk_text_hash = client->request_text_hash;
            client->walk_last_step_ms = rfs_now(client);
        }
        if (!client->fencing) {
            return answer ? rfs_refuse(client, parsed) : fail(client, parsed);
        }
        if (answer) {
            client->out_of_step = false;
            return rfs_refuse(client, RFS_OK);
        }
        /* Anything before the fence's answer is dropped, the parser starting
         * again at each byte that cannot continue a frame: that byte may
         * begin "OK". Each such byte costs a millisecond of the time-out, so
         * that a link which babbles under a clock that stands still ends. */
        ++client->waited_ms;
        rfs_parser_begin(&client->parser, client->frame);
        rfs_parser_feed(&client->parser, bytes + i, 1);
    }
    return RFS_MORE;
}

/* Time is up for the frame in flight. */
static int time_up(struct rfs_client* client) {
    const struct rfs_parser* parser = &client->parser;
    const bool acknowledged = parser->stage > RFS_STAGE_ACK;
    if (acknowledged && !client->expect_reply && parser->stored == 0) {
        return rfs_refuse(client, RFS_OK); /* "OK" and silence, as expected */
    }
    /* An unanswered fence leaves the link out of step: the next request
     * begins with one again. */
    return fail(client, acknowledged ? RFS_NO_REPLY : RFS_NO_ACK);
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
    uint8_t spare;
    uint8_t* into = client->frame + client->parser.stored;
    size_t room = (size_t)(RFS_MAX_FRAME_SIZE - client->parser.stored);
    if (client->phase == RFS_PHASE_SEND) {
        const size_t rest = (size_t)(client->size - client->sent);
        const int32_t put =
            client->transport.write(client->transport.user, client->frame + client->sent, rest);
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
        into = &spare;
        room = 1;
    }
    const int32_t got = client->transport.read(client->transport.user, into, room, wait);
    if ((size_t)got > room) {
        return fail(client, RFS_TRANSPORT);
    }
    if (got == 0 || into == &spare) {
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
    if (!client->out_of_step) {
        return rfs_refuse(client, RFS_OK);
    }
    client->expect_reply = true;
    client->fencing = true;
    /* The fence; after one without "OK" the flush (the zeros go out as the
     * frame of a tag no request carries, so nothing answers it and it ends
     * at its time-out, the line quiet) and the fence again. */
    for (unsigned turn = 0;; ++turn) {
        send_frame(client, RFS_CMD_FIND, rfs_take_tag(client), 0);
        if (turn == 1) {
            zero(client->frame, RFS_MAX_FRAME_SIZE);
            client->size = RFS_MAX_FRAME_SIZE;
        }
        const int result = rfs_finish(client);
        if (turn == 2 || (turn == 0 && result != RFS_NO_ACK)) {
            return result;
        }
    }
}

int rfs_start_built(struct rfs_client* client, uint8_t cmd, int32_t fd, size_t length,
                    bool expect_reply) {
    /* The reply overwrites the request: a list's path text is noted first. */
    if (cmd == RFS_CMD_LIST) {
        client->request_text_hash = rfs_text_hash(rfs_request_data_area(client), length);
        client->walk_owner = 0; /* a walk's step claims the cursor after this */
    }
    client->expect_reply = expect_reply;
    client->fencing = false;
    send_frame(client, cmd, fd, length);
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
