/* SPDX-License-Identifier: MIT */
/* One exchange on the link: the request frame out, "OK" and the reply frame
 * back through the parser, with the time-out. */
#include "client/rfs_client.h"
#include "client/rfs_internal.h"

/* Bytes left on the link before a request (a late reply to an exchange that
 * timed out) are dropped; a link that keeps delivering more than this is not
 * one the client can talk on. */
#define RFS_DRAIN_LIMIT (2u * MAX_FRAME_SIZE)

int rfs_init(struct rfs_client* client, const struct rfs_transport* transport) {
    if (client == NULL) {
        return RFS_BAD_ARGUMENT;
    }
    client->ready = 0;
    if (transport == NULL || transport->read == NULL || transport->write == NULL ||
        (transport->lock == NULL) != (transport->unlock == NULL)) {
        return RFS_BAD_ARGUMENT;
    }
    client->ready = RFS_READY;
    client->transport = *transport;
    client->timeout_ms = RFS_DEFAULT_TIMEOUT_MS;
    client->next_tag = 1;
    client->walk_open = false;
    client->walk_text_hash = 0;
    client->walk_last_step_ms = 0;
    rfs_parser_begin(&client->parser, client->frame);
    return RFS_OK;
}

void rfs_set_timeout(struct rfs_client* client, uint32_t timeout_ms) {
    client->timeout_ms = timeout_ms;
}

void rfs_set_next_tag(struct rfs_client* client, uint8_t tag) { client->next_tag = tag; }

int32_t rfs_take_tag(struct rfs_client* client) {
    const uint8_t tag = client->next_tag;
    client->next_tag = (uint8_t)(tag + 1u);
    return tag;
}

const uint8_t* rfs_reply_data(const struct rfs_client* client) {
    return rfs_parser_packet(&client->parser) + PACKET_HEADER_SIZE;
}

uint16_t rfs_reply_length(const struct rfs_client* client) {
    const uint16_t length = rfs_parser_packet_length(&client->parser);
    return length >= PACKET_HEADER_SIZE ? (uint16_t)(length - PACKET_HEADER_SIZE) : 0;
}

int8_t rfs_reply_status(const struct rfs_client* client) {
    return (int8_t)rfs_parser_packet(&client->parser)[PACKET_STATUS];
}

static int send_all(struct rfs_client* client, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const int32_t put = client->transport.write(client->transport.user, bytes, count);
        if (put <= 0 || (size_t)put > count) {
            return RFS_TRANSPORT;
        }
        bytes += put;
        count -= (size_t)put;
    }
    return RFS_OK;
}

static int drain(struct rfs_client* client) {
    size_t dropped = 0;
    for (;;) {
        const int32_t got =
            client->transport.read(client->transport.user, client->frame, MAX_FRAME_SIZE, 0);
        if (got == 0) {
            return RFS_OK;
        }
        if (got < 0 || got > (int32_t)MAX_FRAME_SIZE) {
            return RFS_TRANSPORT;
        }
        dropped += (size_t)got;
        if (dropped > RFS_DRAIN_LIMIT) {
            return RFS_STRAY_BYTES;
        }
    }
}

/* What the parser has when time runs out. */
static int timed_out(const struct rfs_client* client, bool expect_reply) {
    const struct rfs_parser* parser = &client->parser;
    if (!rfs_parser_acknowledged(parser)) {
        return RFS_NO_ACK;
    }
    if (!expect_reply && parser->stored == 0) {
        return RFS_OK; /* "OK" and silence, as expected */
    }
    return RFS_NO_REPLY;
}

/* Reads into the frame buffer at the parser's store position, so a reply is
 * copied once, by the link. */
static int receive(struct rfs_client* client, bool expect_reply) {
    struct rfs_parser* parser = &client->parser;
    const bool clocked = client->transport.now_ms != NULL;
    const uint32_t start = clocked ? client->transport.now_ms(client->transport.user) : 0;
    for (;;) {
        uint32_t wait = client->timeout_ms;
        if (clocked) {
            const uint32_t elapsed = client->transport.now_ms(client->transport.user) - start;
            if (elapsed >= client->timeout_ms) {
                return timed_out(client, expect_reply);
            }
            wait = client->timeout_ms - elapsed;
        }
        const size_t room = (size_t)(MAX_FRAME_SIZE - parser->stored);
        /* Without a clock each wait is a whole time-out; the frame's size
         * bounds how many there can be, but a silent link ends it at once. */
        const int32_t got =
            client->transport.read(client->transport.user, client->frame + parser->stored, room, wait);
        if (got < 0 || (size_t)got > room) {
            return RFS_TRANSPORT;
        }
        if (got == 0) {
            if (!clocked) {
                return timed_out(client, expect_reply);
            }
            continue;
        }
        const int result = rfs_parser_feed(parser, client->frame + parser->stored, (size_t)got);
        if (result != RFS_MORE) {
            return result;
        }
    }
}

uint8_t* rfs_request_data_area(struct rfs_client* client) {
    return client->frame + FRAME_HEAD_SIZE + PACKET_HEADER_SIZE;
}

int rfs_begin_request(struct rfs_client* client) {
    return drain(client);
}

int rfs_send_built(struct rfs_client* client, uint8_t cmd, int32_t fd, size_t length,
                   bool expect_reply) {
    if (length > MAX_PACKET_DATA) {
        return RFS_TOO_LONG;
    }
    uint8_t* packet = client->frame + FRAME_HEAD_SIZE;
    /* The reply overwrites the request: a list's path text is noted first. */
    const uint32_t list_text = cmd == CMD_LIST ? rfs_text_hash(packet + PACKET_HEADER_SIZE, length) : 0;
    packet_put_header(packet, KIND_FILE_PACKET, request_origin(cmd), cmd, 0, fd);
    const uint16_t size = frame_seal(client->frame, (uint16_t)(PACKET_HEADER_SIZE + length));
    rfs_parser_begin(&client->parser, client->frame);
    int result = send_all(client, client->frame, size);
    if (result != RFS_OK) {
        return result;
    }
    result = receive(client, expect_reply);
    if (result != RFS_OK) {
        return result;
    }
    if (!expect_reply) {
        return client->parser.stage == RFS_STAGE_DONE ? RFS_UNEXPECTED_REPLY : RFS_OK;
    }
    result = rfs_check_reply(rfs_parser_packet(&client->parser),
                             rfs_parser_packet_length(&client->parser), cmd, fd);
    /* A step of the service's one walk moves it; a refused request does not. */
    if (cmd == CMD_LIST && result == RFS_OK && rfs_reply_length(client) == LIST_ENTRY_SIZE) {
        client->walk_open = rfs_reply_data(client)[LIST_ENTRY_NAME] != 0;
        client->walk_text_hash = list_text;
        if (client->transport.now_ms != NULL) {
            client->walk_last_step_ms = client->transport.now_ms(client->transport.user);
        }
    }
    return result;
}

uint32_t rfs_text_hash(const uint8_t* text, size_t length) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; ++i) {
        hash = (hash ^ text[i]) * 16777619u;
    }
    return hash;
}

int rfs_request(struct rfs_client* client, uint8_t cmd, int32_t fd, const uint8_t* data,
                size_t length, bool expect_reply) {
    if (length > MAX_PACKET_DATA) {
        return RFS_TOO_LONG;
    }
    if (length > 0 && data == NULL) {
        return RFS_BAD_ARGUMENT;
    }
    const int result = rfs_begin_request(client);
    if (result != RFS_OK) {
        return result;
    }
    if (length > 0) {
        __builtin_memcpy(rfs_request_data_area(client), data, length);
    }
    return rfs_send_built(client, cmd, fd, length, expect_reply);
}
